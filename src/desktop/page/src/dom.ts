// A tiny element builder and in-place patcher. Each render builds a fresh
// description of the page; patch() brings the live DOM in line with it while
// keeping existing elements, so focus, caret, open menus and the painting
// stroke survive the once-a-second redraw.

export type Child = VNode | string | null | undefined | false;
export type Props = Record<string, unknown>;

export interface VNode {
  tag: string;
  props: Props;
  children: Child[];
}

export function h(tag: string, props: Props | null = null, ...children: (Child | Child[])[]): VNode {
  return { tag, props: props ?? {}, children: children.flat() };
}

const applied = new WeakMap<Element, Props>();

// Properties set as DOM properties rather than attributes: the live value of
// a form control is its property, and the attribute only its default.
const liveProps = new Set(['value', 'checked']);

function setProps(el: Element, props: Props): void {
  const old = applied.get(el) ?? {};
  for (const name of Object.keys(old)) {
    if (name in props || liveProps.has(name)) continue;
    if (name.startsWith('on')) (el as unknown as Record<string, unknown>)[name] = null;
    else el.removeAttribute(name);
  }
  for (const [name, value] of Object.entries(props)) {
    if (liveProps.has(name)) continue;
    if (name.startsWith('on')) {
      (el as unknown as Record<string, unknown>)[name] = value ?? null;
    } else if (value === false || value === null || value === undefined) {
      el.removeAttribute(name);
    } else {
      const text = value === true ? '' : String(value);
      if (el.getAttribute(name) !== text) el.setAttribute(name, text);
    }
  }
  applied.set(el, props);
}

// Set after the children so that a select already holds its options.
function setLive(el: Element, props: Props): void {
  const target = el as unknown as Record<string, unknown>;
  for (const name of liveProps) {
    if (!(name in props)) continue;
    if (target[name] !== props[name]) target[name] = props[name];
  }
}

const svgNS = 'http://www.w3.org/2000/svg';

// Elements inside an <svg> belong to its namespace, or they do not draw.
function create(v: VNode | string, inSvg: boolean): Node {
  if (typeof v === 'string') return document.createTextNode(v);
  const el = inSvg || v.tag === 'svg' ? document.createElementNS(svgNS, v.tag) : document.createElement(v.tag);
  patchElement(el, v);
  return el;
}

function patchElement(el: Element, v: VNode): void {
  setProps(el, v.props);
  patch(el, v.children);
  setLive(el, v.props);
}

function sameKind(node: Node, v: VNode | string): boolean {
  if (typeof v === 'string') return node.nodeType === Node.TEXT_NODE;
  if (!(node instanceof Element) || node.tagName.toLowerCase() !== v.tag) return false;
  // A key tells apart two elements of one tag that must not be reused for
  // each other (the screens, the dialog).
  return (applied.get(node)?.['data-key'] ?? null) === (v.props['data-key'] ?? null);
}

export function patch(parent: Element, children: Child[]): void {
  const wanted = children.filter((c): c is VNode | string => c !== null && c !== undefined && c !== false);
  const inSvg = parent.namespaceURI === svgNS;
  for (let i = 0; i < wanted.length; i++) {
    const v = wanted[i];
    const node = parent.childNodes[i];
    if (node === undefined) {
      parent.appendChild(create(v, inSvg));
    } else if (!sameKind(node, v)) {
      parent.replaceChild(create(v, inSvg), node);
    } else if (typeof v === 'string') {
      if (node.nodeValue !== v) node.nodeValue = v;
    } else {
      patchElement(node as Element, v);
    }
  }
  while (parent.childNodes.length > wanted.length) parent.removeChild(parent.lastChild as Node);
}
