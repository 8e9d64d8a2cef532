"use strict";
(() => {
  // ../locales/en.json
  var en_default = {
    _meta: {
      name: "English",
      intl: "en-US"
    },
    app: {
      title: "Corvane",
      language: "Language",
      loading: "Loading…",
      dev_build: "Development build"
    },
    nav: {
      status: "Status",
      limits: "Limits and schedule",
      pairing: "Pairing"
    },
    pill: {
      sharing: "Sharing",
      paused: "Paused until you resume",
      paused_until: "Paused until {time}",
      off_schedule: "Outside the schedule",
      off_schedule_until: "Outside the schedule until {time}",
      data_cap: "Monthly cap reached",
      data_cap_until: "Monthly cap reached until {time}",
      limits_error: "Paused: the limits file is invalid",
      disconnected: "Disconnected",
      not_running: "Agent not running",
      not_installed: "Agent not installed",
      no_access: "No permission to control the agent",
      unpaired: "Not paired yet",
      revoked: "Removed from the partner portal"
    },
    status: {
      device: "This device",
      device_unknown: "No device ID yet",
      device_last_known: "{device} (last known)",
      location: "Location",
      location_unknown: "Location not known yet",
      connected_for: "Connected for {duration}",
      not_connected: "Not connected to the network",
      tile_today: "Shared today",
      tile_connections: "Open connections",
      tile_bandwidth: "Current speed",
      bandwidth_of: "of {cap}",
      no_limit: "No limit",
      monthly: "This month",
      monthly_used: "{used} of {cap}",
      monthly_used_nocap: "{used} used, no monthly cap",
      period: "Period starts on day {day} · next reset {date}",
      pause: "Pause sharing",
      pause_menu: "Pause for",
      pause_1h: "1 hour",
      pause_2h: "2 hours",
      pause_morning: "Until tomorrow morning",
      pause_indefinite: "Until I resume",
      resume: "Resume sharing",
      portal_link: "Open the partner portal",
      edge_tighter: "The partner portal limits bandwidth to {cap}; the lower limit applies.",
      not_running_help: "Start the agent service, or run the agent in a terminal: agent run",
      not_installed_help: "No agent is installed on this computer. Install the agent, then pair this device.",
      no_access_help: "Ask an administrator to add your account to the group {group}, then sign out and in again.",
      no_access_root_help: "The agent's control folder belongs to the group {group}, which no user should join. Ask an administrator to set the agent up again: agent service install",
      unpaired_help: "The agent is running, but this device is not paired yet. Enter a pairing code from the partner portal.",
      revoked_help: "This device was removed from the partner portal. Pair it again with a new code to keep sharing.",
      limits_error_help: "The agent refused your limits file: {reason}"
    },
    footer: {
      version: "Version {version}",
      update_auto: "Automatic updates are on",
      update_dev_build: "No automatic updates: development build",
      update_no_key: "No automatic updates: this build has no update key",
      update_disabled: "Automatic updates are turned off",
      update_needs_service: "Automatic updates need the agent service",
      update_up_to_date: "Up to date",
      update_installed: "Update {version} installed",
      update_check_failed: "Could not check for updates",
      update_install_failed: "The last update could not be installed",
      last_ping: "Last ping {ago}",
      last_ping_last_known: "Last ping {ago} (last known)",
      last_ping_never: "No ping yet",
      just_now: "just now"
    },
    limits: {
      bandwidth: "Bandwidth limit",
      bandwidth_value: "{mbps} Mbps",
      no_limit: "No limit",
      monthly_cap: "Monthly data cap",
      gb: "GB",
      monthly_cap_hint: "0 means no cap. Both directions count (1 GB = 1,000,000,000 bytes).",
      reset_day: "Count starts again on day",
      schedule: "Sharing schedule",
      schedule_hint: "Choose the hours of the week when this device may share. Click a cell, or drag across several.",
      preset_always: "Always",
      preset_evenings: "Evenings and weekends",
      preset_nights: "Nights",
      hours_selected: {
        one: "{count} hour a week",
        other: "{count} hours a week"
      },
      cell_on: "{day} {hour}:00, sharing",
      cell_off: "{day} {hour}:00, not sharing",
      portal_note: "The partner portal can set limits too; the stricter one always applies.",
      inexact: "The current schedule uses minutes; saving rounds it to whole hours.",
      source_file: "These are your own limits, saved from this app.",
      source_config: "These limits come from the agent's configuration.",
      source_invalid: "Your limits file is invalid, so sharing is paused: {reason}",
      source_unknown: "Your limits cannot be shown: you are not allowed to read the agent's files.",
      reset_to_config: "Go back to the configured limits",
      cancel: "Cancel",
      save: "Save",
      saving: "Saving…",
      saved: "Saved. The agent applies the new limits within a few seconds."
    },
    pairing: {
      intro: "Pair this device with your partner account: create a pairing code on the partner portal and enter it here.",
      code: "Pairing code",
      consent_title: "Before you pair",
      consent_1: "Part of this computer's internet connection is shared, within the limits you set.",
      consent_2: "Websites reached through your connection see its public IP address. Your files, passwords and browsing are never shared.",
      consent_3: "You can pause, limit or stop sharing at any time.",
      consent_link: "Read the full text",
      consent_close: "Close",
      agree: "I have read and agree",
      pair: "Pair",
      pairing: "Pairing…",
      success: "Paired. Device {device} starts sharing within a minute."
    },
    errors: {
      invalid_code: "The code has 8 letters or digits.",
      consent_required: 'Tick "I have read and agree" to pair.',
      code_rejected: "This code is wrong, expired or already used. Create a new one on the partner portal.",
      rate_limited: "Too many attempts. Try again in {seconds} seconds.",
      rate_limited_later: "Too many attempts. Try again in a few minutes.",
      already_paired: "This device is already paired.",
      network_error: "Cannot reach the pairing server. Check the internet connection.",
      api_error: "The pairing server answered with an error. Try again later.",
      unavailable: "The agent service is not set up to pair from this app. Ask an administrator to run: agent pair",
      stale_request: "The request expired before the agent took it. Try again.",
      no_agent: "The agent is not running, so it cannot be paired from here.",
      no_access: "You are not allowed to control the agent. Ask an administrator to add you to the group {group}, then sign in again.",
      timeout: "The agent did not answer in time. Check that it is running.",
      failed: "Pairing failed: {detail}",
      empty_schedule: "Select at least one hour, or pause sharing instead.",
      bandwidth_range: "Bandwidth must be between 1 and {max} Mbps.",
      cap_range: "The monthly cap must be between 0 and {max} GB.",
      save_failed: "Could not save: {detail}",
      unknown: "Something went wrong: {detail}"
    },
    duration: {
      days_hours: "{days} d {hours} h",
      hours_minutes: "{hours} h {minutes} min",
      minutes: "{minutes} min"
    },
    format: {
      time: "15:04",
      datetime: "Jan 2, 15:04"
    },
    tray: {
      sharing: {
        one: "Sharing · {count} connection",
        other: "Sharing · {count} connections"
      },
      pause_1h: "Pause 1 hour",
      pause_morning: "Pause until tomorrow morning",
      resume: "Resume sharing",
      open: "Open window",
      close: "Close interface (the agent keeps running)"
    },
    notify: {
      paused_title: "Sharing paused",
      paused_body: "Until {time}.",
      paused_body_indefinite: "Until you resume it.",
      resumed_title: "Sharing resumed",
      off_schedule_title: "Outside your sharing schedule",
      off_schedule_body: "Sharing starts again at {time}.",
      cap_title: "Monthly data cap reached",
      cap_body: "Sharing stops until {time}.",
      disconnected_title: "Agent disconnected",
      disconnected_body: "The agent has not reached the network for a while. It keeps trying.",
      not_running_title: "Agent stopped",
      not_running_body: "The agent is not running, so this device is not sharing.",
      reconnected_title: "Agent connected again",
      updated_title: "Agent updated",
      updated_body: "Version {version} is installed."
    }
  };

  // ../locales/vi.json
  var vi_default = {
    _meta: {
      name: "Tiếng Việt",
      intl: "vi-VN"
    },
    app: {
      title: "Corvane",
      language: "Ngôn ngữ",
      loading: "Đang tải…",
      dev_build: "Bản dựng thử nghiệm"
    },
    nav: {
      status: "Trạng thái",
      limits: "Giới hạn và lịch",
      pairing: "Ghép nối"
    },
    pill: {
      sharing: "Đang chia sẻ",
      paused: "Đã tạm dừng cho đến khi bạn tiếp tục",
      paused_until: "Tạm dừng đến {time}",
      off_schedule: "Ngoài lịch chia sẻ",
      off_schedule_until: "Ngoài lịch chia sẻ đến {time}",
      data_cap: "Đã đạt hạn mức tháng",
      data_cap_until: "Đã đạt hạn mức tháng, tạm ngừng đến {time}",
      limits_error: "Đã tạm dừng: tệp giới hạn không hợp lệ",
      disconnected: "Mất kết nối",
      not_running: "Agent không chạy",
      not_installed: "Chưa cài đặt agent",
      no_access: "Bạn không có quyền điều khiển agent",
      unpaired: "Chưa ghép nối",
      revoked: "Đã bị gỡ khỏi cổng đối tác"
    },
    status: {
      device: "Thiết bị này",
      device_unknown: "Chưa có mã thiết bị",
      device_last_known: "{device} (lần cuối được biết)",
      location: "Vị trí",
      location_unknown: "Chưa rõ vị trí",
      connected_for: "Đã kết nối {duration}",
      not_connected: "Chưa kết nối với mạng",
      tile_today: "Đã chia sẻ hôm nay",
      tile_connections: "Kết nối đang mở",
      tile_bandwidth: "Tốc độ hiện tại",
      bandwidth_of: "tối đa {cap}",
      no_limit: "Không giới hạn",
      monthly: "Tháng này",
      monthly_used: "Đã dùng {used} trên {cap}",
      monthly_used_nocap: "Đã dùng {used}, không đặt hạn mức tháng",
      period: "Chu kỳ bắt đầu vào ngày {day} hằng tháng · đặt lại vào {date}",
      pause: "Tạm dừng chia sẻ",
      pause_menu: "Tạm dừng trong",
      pause_1h: "1 giờ",
      pause_2h: "2 giờ",
      pause_morning: "Đến sáng mai",
      pause_indefinite: "Đến khi tôi tiếp tục",
      resume: "Tiếp tục chia sẻ",
      portal_link: "Mở cổng đối tác",
      edge_tighter: "Cổng đối tác giới hạn băng thông ở mức {cap}; giới hạn thấp hơn sẽ được áp dụng.",
      not_running_help: "Hãy khởi động dịch vụ agent, hoặc chạy agent trong cửa sổ dòng lệnh: agent run",
      not_installed_help: "Máy tính này chưa cài agent. Hãy cài agent rồi ghép nối thiết bị này.",
      no_access_help: "Hãy nhờ quản trị viên thêm tài khoản của bạn vào nhóm {group}, sau đó đăng xuất rồi đăng nhập lại.",
      no_access_root_help: "Thư mục điều khiển của agent thuộc nhóm {group}, nhóm mà không người dùng nào nên tham gia. Hãy nhờ quản trị viên cài đặt lại agent: agent service install",
      unpaired_help: "Agent đang chạy nhưng thiết bị này chưa được ghép nối. Hãy nhập mã ghép nối lấy từ cổng đối tác.",
      revoked_help: "Thiết bị này đã bị gỡ khỏi cổng đối tác. Hãy ghép nối lại bằng mã mới để tiếp tục chia sẻ.",
      limits_error_help: "Agent đã từ chối tệp giới hạn của bạn: {reason}"
    },
    footer: {
      version: "Phiên bản {version}",
      update_auto: "Đang bật tự động cập nhật",
      update_dev_build: "Không tự động cập nhật: bản dựng thử nghiệm",
      update_no_key: "Không tự động cập nhật: bản dựng này không có khóa cập nhật",
      update_disabled: "Tự động cập nhật đã bị tắt",
      update_needs_service: "Tự động cập nhật cần có dịch vụ agent",
      update_up_to_date: "Đang dùng bản mới nhất",
      update_installed: "Đã cài bản cập nhật {version}",
      update_check_failed: "Không kiểm tra được bản cập nhật",
      update_install_failed: "Không cài được bản cập nhật gần nhất",
      last_ping: "Lần ping gần nhất: {ago}",
      last_ping_last_known: "Lần ping gần nhất: {ago} (lần cuối được biết)",
      last_ping_never: "Chưa có lần ping nào",
      just_now: "vừa xong"
    },
    limits: {
      bandwidth: "Giới hạn băng thông",
      bandwidth_value: "{mbps} Mbps",
      no_limit: "Không giới hạn",
      monthly_cap: "Hạn mức dữ liệu hằng tháng",
      gb: "GB",
      monthly_cap_hint: "0 nghĩa là không giới hạn. Tính cả hai chiều (1 GB = 1.000.000.000 byte).",
      reset_day: "Bắt đầu đếm lại vào ngày",
      schedule: "Lịch chia sẻ",
      schedule_hint: "Chọn những giờ trong tuần mà thiết bị này được phép chia sẻ. Bấm vào một ô, hoặc kéo qua nhiều ô.",
      preset_always: "Luôn luôn",
      preset_evenings: "Buổi tối và cuối tuần",
      preset_nights: "Ban đêm",
      hours_selected: {
        other: "{count} giờ mỗi tuần"
      },
      cell_on: "{day} {hour}:00, có chia sẻ",
      cell_off: "{day} {hour}:00, không chia sẻ",
      portal_note: "Cổng đối tác cũng có thể đặt giới hạn; giới hạn chặt hơn luôn được áp dụng.",
      inexact: "Lịch hiện tại có dùng phút lẻ; khi lưu sẽ được làm tròn thành giờ chẵn.",
      source_file: "Đây là giới hạn riêng của bạn, được lưu từ ứng dụng này.",
      source_config: "Các giới hạn này lấy từ cấu hình của agent.",
      source_invalid: "Tệp giới hạn của bạn không hợp lệ nên việc chia sẻ đang tạm dừng: {reason}",
      source_unknown: "Không thể hiển thị giới hạn của bạn: bạn không có quyền đọc các tệp của agent.",
      reset_to_config: "Quay về giới hạn theo cấu hình",
      cancel: "Hủy",
      save: "Lưu",
      saving: "Đang lưu…",
      saved: "Đã lưu. Agent sẽ áp dụng giới hạn mới trong vài giây."
    },
    pairing: {
      intro: "Ghép nối thiết bị này với tài khoản đối tác của bạn: tạo mã ghép nối trên cổng đối tác rồi nhập vào đây.",
      code: "Mã ghép nối",
      consent_title: "Trước khi ghép nối",
      consent_1: "Một phần kết nối internet của máy tính này sẽ được chia sẻ, trong giới hạn bạn đặt.",
      consent_2: "Các trang web được truy cập qua kết nối của bạn sẽ thấy địa chỉ IP công khai của nó. Tệp, mật khẩu và lịch sử duyệt web của bạn không bao giờ bị chia sẻ.",
      consent_3: "Bạn có thể tạm dừng, giới hạn hoặc ngừng chia sẻ bất cứ lúc nào.",
      consent_link: "Đọc toàn văn",
      consent_close: "Đóng",
      agree: "Tôi đã đọc và đồng ý",
      pair: "Ghép nối",
      pairing: "Đang ghép nối…",
      success: "Đã ghép nối. Thiết bị {device} sẽ bắt đầu chia sẻ trong vòng một phút."
    },
    errors: {
      invalid_code: "Mã gồm 8 chữ cái hoặc chữ số.",
      consent_required: 'Hãy đánh dấu vào ô "Tôi đã đọc và đồng ý" để ghép nối.',
      code_rejected: "Mã này sai, đã hết hạn hoặc đã được dùng. Hãy tạo mã mới trên cổng đối tác.",
      rate_limited: "Bạn đã thử quá nhiều lần. Hãy thử lại sau {seconds} giây.",
      rate_limited_later: "Bạn đã thử quá nhiều lần. Hãy thử lại sau vài phút.",
      already_paired: "Thiết bị này đã được ghép nối.",
      network_error: "Không kết nối được với máy chủ ghép nối. Hãy kiểm tra kết nối internet.",
      api_error: "Máy chủ ghép nối báo lỗi. Hãy thử lại sau.",
      unavailable: "Dịch vụ agent chưa được thiết lập để ghép nối từ ứng dụng này. Hãy nhờ quản trị viên chạy lệnh: agent pair",
      stale_request: "Yêu cầu đã hết hạn trước khi agent nhận được. Hãy thử lại.",
      no_agent: "Agent không chạy nên không thể ghép nối từ đây.",
      no_access: "Bạn không được phép điều khiển agent. Hãy nhờ quản trị viên thêm bạn vào nhóm {group}, rồi đăng nhập lại.",
      timeout: "Agent không trả lời kịp. Hãy kiểm tra xem agent có đang chạy không.",
      failed: "Ghép nối thất bại: {detail}",
      empty_schedule: "Hãy chọn ít nhất một giờ, hoặc tạm dừng chia sẻ.",
      bandwidth_range: "Băng thông phải từ 1 đến {max} Mbps.",
      cap_range: "Hạn mức tháng phải từ 0 đến {max} GB.",
      save_failed: "Không lưu được: {detail}",
      unknown: "Đã xảy ra lỗi: {detail}"
    },
    duration: {
      days_hours: "{days} ngày {hours} giờ",
      hours_minutes: "{hours} giờ {minutes} phút",
      minutes: "{minutes} phút"
    },
    format: {
      time: "15:04",
      datetime: "15:04 02/01"
    },
    tray: {
      sharing: {
        other: "Đang chia sẻ · {count} kết nối"
      },
      pause_1h: "Tạm dừng 1 giờ",
      pause_morning: "Tạm dừng đến sáng mai",
      resume: "Tiếp tục chia sẻ",
      open: "Mở cửa sổ",
      close: "Đóng giao diện (agent vẫn tiếp tục chạy)"
    },
    notify: {
      paused_title: "Đã tạm dừng chia sẻ",
      paused_body: "Đến {time}.",
      paused_body_indefinite: "Cho đến khi bạn tiếp tục.",
      resumed_title: "Đã tiếp tục chia sẻ",
      off_schedule_title: "Ngoài lịch chia sẻ của bạn",
      off_schedule_body: "Chia sẻ sẽ bắt đầu lại lúc {time}.",
      cap_title: "Đã đạt hạn mức dữ liệu tháng",
      cap_body: "Ngừng chia sẻ đến {time}.",
      disconnected_title: "Agent mất kết nối",
      disconnected_body: "Đã một lúc agent không kết nối được với mạng. Agent vẫn đang thử lại.",
      not_running_title: "Agent đã dừng",
      not_running_body: "Agent không chạy nên thiết bị này hiện không chia sẻ.",
      reconnected_title: "Agent đã kết nối lại",
      updated_title: "Agent đã được cập nhật",
      updated_body: "Đã cài phiên bản {version}."
    }
  };

  // src/catalog.ts
  var pluralCategories = /* @__PURE__ */ new Set(["zero", "one", "two", "few", "many", "other"]);
  function isPlural(o) {
    const keys = Object.keys(o);
    return keys.length > 0 && "other" in o && keys.every((k) => pluralCategories.has(k) && typeof o[k] === "string");
  }
  function flatten(obj, prefix = "", out = /* @__PURE__ */ new Map()) {
    for (const [k, v] of Object.entries(obj)) {
      const key = prefix + k;
      if (typeof v === "string") out.set(key, v);
      else if (v !== null && typeof v === "object" && !Array.isArray(v)) {
        const o = v;
        if (isPlural(o)) out.set(key, o);
        else flatten(o, key + ".", out);
      }
    }
    return out;
  }
  var catalogs = /* @__PURE__ */ new Map([
    ["en", flatten(en_default)],
    ["vi", flatten(vi_default)]
  ]);
  var english = catalogs.get("en");
  function localeOf(lang) {
    const intl = catalogs.get(lang)?.get("_meta.intl") ?? english.get("_meta.intl");
    return typeof intl === "string" && intl !== "" ? intl : "en-US";
  }
  function guessLanguage(preferred) {
    for (const p of preferred) {
      const base = p.toLowerCase().split(/[-_]/)[0];
      if (catalogs.has(base)) return base;
    }
    return "en";
  }
  var referenceMonday = Date.UTC(2026, 9, 5);
  var dayMs = 864e5;
  var Catalog = class {
    lang;
    locale;
    messages;
    varNumber;
    numberCache = /* @__PURE__ */ new Map();
    plurals;
    constructor(lang) {
      this.lang = lang;
      this.locale = localeOf(lang);
      this.messages = catalogs.get(lang) ?? english;
      this.varNumber = new Intl.NumberFormat(this.locale, { maximumFractionDigits: 2 });
      this.plurals = new Intl.PluralRules(this.locale);
    }
    lookup(key) {
      return this.messages.get(key) ?? english.get(key);
    }
    fill(text, vars) {
      return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
        if (!Object.prototype.hasOwnProperty.call(vars, name)) return whole;
        const v = vars[name];
        return typeof v === "number" ? this.varNumber.format(v) : v;
      });
    }
    // A missing key, a group or a plural object shows as the key itself.
    t(key, vars = {}) {
      const m = this.lookup(key);
      if (typeof m !== "string" || m === "") return key;
      return this.fill(m, vars);
    }
    p(key, count, vars = {}) {
      const m = this.lookup(key);
      if (m === void 0 || typeof m === "string") return key;
      const form = m[this.plurals.select(Math.abs(Math.trunc(count)))];
      const text = form !== void 0 && form !== "" ? form : m.other;
      return this.fill(text, { count, ...vars });
    }
    number(n, maxDecimals = 0) {
      let f = this.numberCache.get(maxDecimals);
      if (f === void 0) {
        f = new Intl.NumberFormat(this.locale, { maximumFractionDigits: maxDecimals });
        this.numberCache.set(maxDecimals, f);
      }
      return f.format(n);
    }
    // A number as the owner types it into a field: every digit it has, no
    // grouping, the language's decimal separator (1,5 in Vietnamese).
    decimal(n) {
      const sep = new Intl.NumberFormat(this.locale).formatToParts(1.5).find((p) => p.type === "decimal")?.value;
      return String(n).replace(".", sep ?? ".");
    }
    bytes(n) {
      const units = ["B", "kB", "MB", "GB", "TB"];
      let v = n;
      let i = 0;
      while (v >= 1e3 && i < units.length - 1) {
        v /= 1e3;
        i++;
      }
      const decimals = i === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2;
      return `${this.number(v, decimals)} ${units[i]}`;
    }
    rate(bytesPerSec) {
      const bits = bytesPerSec * 8;
      if (bits >= 1e9) return `${this.number(bits / 1e9, 1)} Gbps`;
      if (bits >= 1e6) return `${this.number(bits / 1e6, bits >= 1e8 ? 0 : 1)} Mbps`;
      return `${this.number(bits / 1e3, 0)} kbps`;
    }
    // The time of day when the instant is on now's date, else date and time.
    time(iso, now) {
      const t = parseTime(iso);
      if (t === null) return "";
      const d = new Date(t);
      const n = new Date(now);
      const sameDay = d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
      const opts = sameDay ? { timeStyle: "short" } : { dateStyle: "medium", timeStyle: "short" };
      return new Intl.DateTimeFormat(this.locale, opts).format(d);
    }
    date(iso) {
      const t = parseTime(iso);
      return t === null ? "" : new Intl.DateTimeFormat(this.locale, { dateStyle: "medium" }).format(new Date(t));
    }
    duration(seconds) {
      const total = Math.max(0, Math.floor(seconds / 60));
      const days2 = Math.floor(total / 1440);
      const hours2 = Math.floor(total % 1440 / 60);
      const minutes = total % 60;
      if (days2 > 0) return this.t("duration.days_hours", { days: days2, hours: hours2 });
      if (hours2 > 0) return this.t("duration.hours_minutes", { hours: hours2, minutes });
      return this.t("duration.minutes", { minutes });
    }
    ago(iso, now) {
      const t = parseTime(iso);
      if (t === null) return "";
      const secs = Math.round((t - now) / 1e3);
      const abs = Math.abs(secs);
      if (abs < 5) return this.t("footer.just_now");
      const rtf = new Intl.RelativeTimeFormat(this.locale, { numeric: "always" });
      if (abs < 60) return rtf.format(secs, "second");
      if (abs < 3600) return rtf.format(Math.trunc(secs / 60), "minute");
      if (abs < 86400) return rtf.format(Math.trunc(secs / 3600), "hour");
      return rtf.format(Math.trunc(secs / 86400), "day");
    }
    // Row d of the grid, Monday first.
    weekday(d) {
      return new Intl.DateTimeFormat(this.locale, { weekday: "short", timeZone: "UTC" }).format(
        new Date(referenceMonday + d * dayMs)
      );
    }
  };
  function parseTime(iso) {
    if (iso === "") return null;
    const t = Date.parse(iso);
    return Number.isNaN(t) ? null : t;
  }

  // src/dom.ts
  function h(tag, props = null, ...children) {
    return { tag, props: props ?? {}, children: children.flat() };
  }
  var applied = /* @__PURE__ */ new WeakMap();
  var liveProps = /* @__PURE__ */ new Set(["value", "checked"]);
  function setProps(el, props) {
    const old = applied.get(el) ?? {};
    for (const name of Object.keys(old)) {
      if (name in props || liveProps.has(name)) continue;
      if (name.startsWith("on")) el[name] = null;
      else el.removeAttribute(name);
    }
    for (const [name, value] of Object.entries(props)) {
      if (liveProps.has(name)) continue;
      if (name.startsWith("on")) {
        el[name] = value ?? null;
      } else if (value === false || value === null || value === void 0) {
        el.removeAttribute(name);
      } else {
        const text = value === true ? "" : String(value);
        if (el.getAttribute(name) !== text) el.setAttribute(name, text);
      }
    }
    applied.set(el, props);
  }
  function setLive(el, props) {
    const target = el;
    for (const name of liveProps) {
      if (!(name in props)) continue;
      if (target[name] !== props[name]) target[name] = props[name];
    }
  }
  function create(v) {
    if (typeof v === "string") return document.createTextNode(v);
    const el = document.createElement(v.tag);
    patchElement(el, v);
    return el;
  }
  function patchElement(el, v) {
    setProps(el, v.props);
    patch(el, v.children);
    setLive(el, v.props);
  }
  function sameKind(node, v) {
    if (typeof v === "string") return node.nodeType === Node.TEXT_NODE;
    if (!(node instanceof Element) || node.tagName.toLowerCase() !== v.tag) return false;
    return (applied.get(node)?.["data-key"] ?? null) === (v.props["data-key"] ?? null);
  }
  function patch(parent, children) {
    const wanted = children.filter((c) => c !== null && c !== void 0 && c !== false);
    for (let i = 0; i < wanted.length; i++) {
      const v = wanted[i];
      const node = parent.childNodes[i];
      if (node === void 0) {
        parent.appendChild(create(v));
      } else if (!sameKind(node, v)) {
        parent.replaceChild(create(v), node);
      } else if (typeof v === "string") {
        if (node.nodeValue !== v) node.nodeValue = v;
      } else {
        patchElement(node, v);
      }
    }
    while (parent.childNodes.length > wanted.length) parent.removeChild(parent.lastChild);
  }

  // src/grid.ts
  var days = 7;
  var hours = 24;
  function makeGrid(on) {
    return Array.from({ length: days }, (_, d) => Array.from({ length: hours }, (_2, h2) => on(d, h2)));
  }
  function copyGrid(g) {
    return makeGrid((d, h2) => g?.[d]?.[h2] === true);
  }
  function countOn(g) {
    return g.reduce((n, row) => n + row.filter(Boolean).length, 0);
  }
  var presets = [
    { label: "limits.preset_always", grid: () => makeGrid(() => true) },
    // Saturday and Sunday all day, weekdays from 18:00 to midnight.
    { label: "limits.preset_evenings", grid: () => makeGrid((d, h2) => d >= 5 || h2 >= 18) },
    // Every day from 22:00 to 07:00.
    { label: "limits.preset_nights", grid: () => makeGrid((_, h2) => h2 >= 22 || h2 < 7) }
  ];

  // src/state.ts
  var state = {
    payload: null,
    fromEvent: false,
    // a state event came before the answer to State
    now: Date.now(),
    chosen: null,
    pendingLanguage: null,
    status: { busy: false, message: null, menuOpen: false },
    limits: { busy: false, message: null, form: null },
    pairing: {
      busy: false,
      message: null,
      code: "",
      agree: false,
      codeError: false,
      consentError: false,
      consent: null
      // the dialog's text while it is open
    }
  };
  var catalogs2 = /* @__PURE__ */ new Map();
  function catalogFor(lang) {
    let c = catalogs2.get(lang);
    if (c === void 0) {
      c = new Catalog(lang);
      catalogs2.set(lang, c);
    }
    return c;
  }
  function cat() {
    return catalogFor(state.payload?.language ?? guessLanguage(navigator.languages));
  }
  function bridge() {
    return window.corvaneBridge;
  }
  async function call(method, ...args) {
    const b = bridge();
    if (b === void 0) return { failure: "no bridge" };
    try {
      return { value: await b.call(method, ...args) };
    } catch (e) {
      return { failure: e instanceof Error ? e.message : String(e) };
    }
  }
  function groupOf(p) {
    if (p === null) return "";
    return p.view.group !== "" ? p.view.group : p.controlGroup;
  }
  function errorMessage(code, detail) {
    return {
      key: "errors." + (code !== void 0 && code !== "" ? code : "unknown"),
      vars: { group: groupOf(state.payload), detail: detail ?? "" },
      error: true
    };
  }
  function failureMessage(text) {
    return errorMessage("unknown", text);
  }
  function resultMessage(r, okKey) {
    if (r.ok) return okKey === null ? null : { key: okKey, vars: {}, error: false };
    return errorMessage(r.error, r.detail);
  }

  // src/screens.ts
  function offered(pill) {
    switch (pill) {
      case "unpaired":
      case "revoked":
        return ["pairing", "status"];
      case "not_installed":
      case "not_running":
        return ["status", "limits", "pairing"];
      default:
        return ["status", "limits"];
    }
  }
  function selected(v) {
    const list = offered(v.pill);
    return state.chosen !== null && list.includes(state.chosen) ? state.chosen : list[0];
  }
  function choose(s) {
    state.chosen = s;
    state.status.menuOpen = false;
    render();
  }
  function messageLine(m, c) {
    if (m === null) return null;
    return h("p", { class: m.error ? "message error" : "message ok", role: m.error ? "alert" : null }, c.t(m.key, m.vars));
  }

  // src/status.ts
  var untilPills = /* @__PURE__ */ new Set(["paused", "off_schedule", "data_cap"]);
  function pillText(c, v) {
    const time = parseTime(v.until) === null ? "" : c.time(v.until, state.now);
    if (time !== "" && untilPills.has(v.pill)) return c.t(`pill.${v.pill}_until`, { time });
    return c.t("pill." + v.pill);
  }
  function pillTone(pill) {
    switch (pill) {
      case "sharing":
        return "green";
      case "paused":
      case "data_cap":
        return "amber";
      case "off_schedule":
        return "blue";
      default:
        return "red";
    }
  }
  function accessHelp(c, p) {
    const group = groupOf(p);
    return c.t(group === "root" ? "status.no_access_root_help" : "status.no_access_help", { group });
  }
  function helpLine(c, p) {
    switch (p.view.pill) {
      case "not_running":
        return c.t("status.not_running_help");
      case "not_installed":
        return c.t("status.not_installed_help");
      case "no_access":
        return accessHelp(c, p);
      case "limits_error":
        return p.view.limitsError !== "" ? c.t("status.limits_error_help", { reason: p.view.limitsError }) : null;
      case "unpaired":
        return c.t("status.unpaired_help");
      case "revoked":
        return c.t("status.revoked_help");
      default:
        return null;
    }
  }
  function deviceText(c, v) {
    if (v.deviceId === "") return c.t("status.device_unknown");
    return v.lastKnown ? c.t("status.device_last_known", { device: v.deviceId }) : v.deviceId;
  }
  function locationText(c, v) {
    const l = v.location;
    const parts = l === null ? [] : [l.city, l.country, l.isp].filter((s) => s !== "");
    return parts.length > 0 ? parts.join(" · ") : c.t("status.location_unknown");
  }
  function tile(label, value, sub) {
    return h(
      "div",
      { class: "tile" },
      h("div", { class: "tile-label" }, label),
      h("div", { class: "tile-value" }, value),
      sub === null ? null : h("div", { class: "tile-sub" }, sub)
    );
  }
  function runningBlock(c, v) {
    const since = parseTime(v.connectedSince);
    const connection = v.connected && since !== null ? c.t("status.connected_for", { duration: c.duration((state.now - since) / 1e3) }) : c.t("status.not_connected");
    const m = v.monthly;
    const percent = m.capBytes > 0 ? Math.min(100, m.usedBytes / m.capBytes * 100) : 0;
    return [
      h("p", { class: "connection" }, connection),
      h(
        "div",
        { class: "tiles" },
        tile(c.t("status.tile_today"), c.bytes(v.todayBytes), null),
        tile(c.t("status.tile_connections"), c.number(v.activeStreams), null),
        tile(
          c.t("status.tile_bandwidth"),
          c.rate(v.rateBytesPerSec),
          v.maxBytesPerSec > 0 ? c.t("status.bandwidth_of", { cap: c.rate(v.maxBytesPerSec) }) : c.t("status.no_limit")
        )
      ),
      v.edgeTighter ? h("p", { class: "note" }, c.t("status.edge_tighter", { cap: c.rate(v.maxBytesPerSec) })) : null,
      h(
        "section",
        { class: "panel monthly", "aria-labelledby": "monthly-title" },
        h("h2", { id: "monthly-title" }, c.t("status.monthly")),
        h(
          "p",
          { class: "monthly-used" },
          m.capBytes > 0 ? c.t("status.monthly_used", { used: c.bytes(m.usedBytes), cap: c.bytes(m.capBytes) }) : c.t("status.monthly_used_nocap", { used: c.bytes(m.usedBytes) })
        ),
        h(
          "div",
          {
            class: "progress",
            role: "progressbar",
            "aria-labelledby": "monthly-title",
            "aria-valuemin": 0,
            "aria-valuemax": 100,
            "aria-valuenow": Math.round(percent)
          },
          h("div", { class: "progress-bar", style: `width: ${percent.toFixed(2)}%` })
        ),
        parseTime(m.periodEnd) !== null ? h(
          "p",
          { class: "hint" },
          c.t("status.period", { day: m.resetDay > 0 ? m.resetDay : 1, date: c.date(m.periodEnd) })
        ) : null
      )
    ];
  }
  async function statusAction(method, ...args) {
    const s = state.status;
    s.busy = true;
    s.menuOpen = false;
    s.message = null;
    render();
    const r = await call(method, ...args);
    s.busy = false;
    s.message = "failure" in r ? failureMessage(r.failure) : resultMessage(r.value, null);
    render();
  }
  var pauseChoices = [
    ["status.pause_1h", "1h"],
    ["status.pause_2h", "2h"],
    ["status.pause_morning", "morning"],
    ["status.pause_indefinite", "indefinite"]
  ];
  function actions(c, p) {
    const v = p.view;
    const s = state.status;
    if (v.paused) {
      return h(
        "div",
        { class: "actions" },
        h(
          "button",
          { type: "button", class: "primary", disabled: s.busy || !v.canControl, onclick: () => void statusAction("Resume") },
          c.t("status.resume")
        )
      );
    }
    const disabled = s.busy || !v.canControl || v.agent !== "running";
    const open = s.menuOpen && !disabled;
    return h(
      "div",
      { class: "actions menu-wrap" },
      h(
        "button",
        {
          type: "button",
          id: "pause-button",
          class: "primary",
          "aria-haspopup": "menu",
          "aria-expanded": open ? "true" : "false",
          "aria-controls": open ? "pause-menu" : null,
          disabled,
          onclick: () => {
            s.menuOpen = !s.menuOpen;
            render();
            if (s.menuOpen) document.querySelector("#pause-menu [role=menuitem]")?.focus();
          }
        },
        c.t("status.pause"),
        h("span", { class: "caret", "aria-hidden": "true" }, " ▾")
      ),
      open ? h(
        "div",
        { id: "pause-menu", class: "menu", role: "menu", "aria-labelledby": "pause-menu-title" },
        h("div", { id: "pause-menu-title", class: "menu-title" }, c.t("status.pause_menu")),
        pauseChoices.map(
          ([key, choice]) => h(
            "button",
            { type: "button", role: "menuitem", onclick: () => void statusAction("Pause", choice) },
            c.t(key)
          )
        )
      ) : null
    );
  }
  function statusScreen(c, p) {
    const v = p.view;
    const help = helpLine(c, p);
    return h(
      "div",
      { class: "screen", "data-key": "status" },
      h("p", { class: `pill tone-${pillTone(v.pill)}`, role: "status" }, h("span", { class: "dot", "aria-hidden": "true" }), pillText(c, v)),
      help === null ? null : h("p", { class: "help" }, help),
      h(
        "dl",
        { class: "panel facts" },
        h(
          "div",
          { class: "fact" },
          h("dt", null, p.hostname !== "" ? p.hostname : c.t("status.device")),
          h("dd", null, deviceText(c, v))
        ),
        h("div", { class: "fact" }, h("dt", null, c.t("status.location")), h("dd", null, locationText(c, v)))
      ),
      v.agent === "running" ? runningBlock(c, v) : null,
      actions(c, p),
      // The way back from a refused limits file, where the refusal shows.
      v.pill === "limits_error" ? h(
        "p",
        { class: "reset" },
        h(
          "button",
          {
            type: "button",
            class: "link",
            disabled: state.status.busy || !v.canControl,
            onclick: () => void statusAction("ResetLimits")
          },
          c.t("limits.reset_to_config")
        )
      ) : null,
      p.hasPortal ? h(
        "p",
        { class: "portal" },
        h(
          "a",
          {
            href: "#",
            onclick: (e) => {
              e.preventDefault();
              void call("OpenPortal");
            }
          },
          c.t("status.portal_link")
        )
      ) : null,
      messageLine(state.status.message, c)
    );
  }

  // src/limits.ts
  var stroke = null;
  var strokeMoved = false;
  function endStroke() {
    stroke = null;
  }
  var bandwidthSteps = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1e3];
  var maxCapGB = 1e6;
  function formFromView(v) {
    const l = v.limits;
    return {
      maxMbps: l.maxMbps,
      startMbps: l.maxMbps,
      capText: cat().decimal(l.monthlyGB),
      resetDay: l.resetDay >= 1 && l.resetDay <= 28 ? l.resetDay : 1,
      grid: copyGrid(l.grid)
    };
  }
  function currentForm(v) {
    return state.limits.form ?? formFromView(v);
  }
  function edit(change) {
    const v = state.payload?.view;
    if (v === void 0) return;
    const f = currentForm(v);
    change(f);
    state.limits.form = f;
    state.limits.message = null;
    render();
  }
  function sliderSteps(f) {
    const steps = [...bandwidthSteps];
    for (const extra of [f.startMbps, f.maxMbps]) {
      if (extra > 0 && !steps.includes(extra)) steps.push(extra);
    }
    steps.sort((a, b) => a - b);
    steps.push(0);
    return steps;
  }
  function bandwidthText(c, mbps) {
    return mbps > 0 ? c.t("limits.bandwidth_value", { mbps: c.number(mbps, 1) }) : c.t("limits.no_limit");
  }
  function parseCap(text) {
    const t = text.trim().replace(",", ".");
    if (t === "") return 0;
    if (!/^\+?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return NaN;
    const n = Number(t);
    return Number.isFinite(n) && n >= 0 && n <= maxCapGB ? n : NaN;
  }
  async function limitsAction(method, ...args) {
    const l = state.limits;
    l.busy = true;
    l.message = null;
    render();
    const r = await call(method, ...args);
    l.busy = false;
    if ("failure" in r) {
      l.message = failureMessage(r.failure);
    } else {
      l.message = resultMessage(r.value, "limits.saved");
      if (r.value.ok) l.form = null;
    }
    render();
  }
  function save() {
    const v = state.payload?.view;
    if (v === void 0) return;
    const f = currentForm(v);
    const gb = parseCap(f.capText);
    if (Number.isNaN(gb)) {
      state.limits.message = { key: "errors.cap_range", vars: { max: maxCapGB }, error: true };
    } else if (countOn(f.grid) === 0) {
      state.limits.message = { key: "errors.empty_schedule", vars: {}, error: true };
    } else {
      const input = { maxMbps: f.maxMbps, monthlyGB: gb, resetDay: f.resetDay, grid: copyGrid(f.grid) };
      void limitsAction("SaveLimits", input);
      return;
    }
    render();
  }
  function cellAt(x, y) {
    const el = document.elementFromPoint(x, y);
    return el instanceof HTMLElement ? el.closest("button.cell") : null;
  }
  function cellPos(el) {
    return [Number(el.dataset.day), Number(el.dataset.hour)];
  }
  function gridEditor(c, f, disabled) {
    const head = h(
      "tr",
      null,
      // The fixed layout takes its column widths from this first row: the
      // corner cell sets the day column's.
      h("th", { scope: "col", class: "day" }),
      Array.from({ length: hours }, (_, hr) => h("th", { scope: "col", class: "hour" }, hr % 3 === 0 ? String(hr) : ""))
    );
    const rows = Array.from({ length: days }, (_, d) => {
      const day = c.weekday(d);
      return h(
        "tr",
        null,
        h("th", { scope: "row", class: "day" }, day),
        Array.from({ length: hours }, (_2, hr) => {
          const on = f.grid[d][hr];
          return h(
            "td",
            null,
            h("button", {
              type: "button",
              class: on ? "cell on" : "cell",
              "data-day": d,
              "data-hour": hr,
              "aria-pressed": on ? "true" : "false",
              "aria-label": c.t(on ? "limits.cell_on" : "limits.cell_off", {
                day,
                hour: String(hr).padStart(2, "0")
              }),
              disabled
            })
          );
        })
      );
    });
    return h(
      "table",
      {
        class: "grid",
        onpointerdown: (e) => {
          strokeMoved = false;
          if (disabled || e.button !== 0) return;
          const cell = cellAt(e.clientX, e.clientY);
          if (cell === null) return;
          const [day, hour] = cellPos(cell);
          stroke = { value: !currentForm(state.payload.view).grid[day][hour], day, hour, moved: false };
        },
        onpointermove: (e) => {
          if (stroke === null || (e.buttons & 1) === 0) return;
          const cell = cellAt(e.clientX, e.clientY);
          if (cell === null) return;
          const [day, hour] = cellPos(cell);
          const st = stroke;
          if (!st.moved && day === st.day && hour === st.hour) return;
          edit((form) => {
            if (!st.moved) form.grid[st.day][st.hour] = st.value;
            form.grid[day][hour] = st.value;
          });
          st.moved = true;
          strokeMoved = true;
        },
        onclick: (e) => {
          const target = e.target instanceof HTMLElement ? e.target.closest("button.cell") : null;
          if (target === null || disabled || strokeMoved && e.detail > 0) return;
          const [day, hour] = cellPos(target);
          edit((form) => {
            form.grid[day][hour] = !form.grid[day][hour];
          });
        }
      },
      h("thead", null, head),
      h("tbody", null, rows)
    );
  }
  function sourceText(c, v) {
    switch (v.limits.source) {
      case "file":
        return c.t("limits.source_file");
      case "invalid":
        return c.t("limits.source_invalid", { reason: v.limitsError });
      case "unknown":
        return c.t("limits.source_unknown");
      default:
        return c.t("limits.source_config");
    }
  }
  function limitsScreen(c, p) {
    const v = p.view;
    const l = state.limits;
    const f = currentForm(v);
    const edited = l.form !== null;
    const locked = !v.canControl;
    const steps = sliderSteps(f);
    const position = Math.max(0, steps.indexOf(f.maxMbps > 0 ? f.maxMbps : 0));
    const source = v.limits.source;
    const resettable = source === "file" || source === "invalid";
    const sourceLine = h("p", { class: "source" }, sourceText(c, v));
    if (source === "unknown") {
      return h(
        "div",
        { class: "screen", "data-key": "limits" },
        sourceLine,
        locked ? h("p", { class: "help" }, accessHelp(c, p)) : null
      );
    }
    return h(
      "div",
      { class: "screen", "data-key": "limits" },
      sourceLine,
      h(
        "div",
        { class: "panel form" },
        h(
          "div",
          { class: "field" },
          h(
            "div",
            { class: "label-row" },
            h("label", { for: "bandwidth" }, c.t("limits.bandwidth")),
            h("output", { for: "bandwidth", class: "value" }, bandwidthText(c, f.maxMbps))
          ),
          h("input", {
            id: "bandwidth",
            type: "range",
            min: 0,
            max: steps.length - 1,
            step: 1,
            value: String(position),
            "aria-valuetext": bandwidthText(c, f.maxMbps),
            disabled: locked,
            oninput: (e) => {
              const i = Number(e.target.value);
              edit((form) => {
                form.maxMbps = steps[i] ?? 0;
              });
            }
          })
        ),
        h(
          "div",
          { class: "row" },
          h(
            "div",
            { class: "field" },
            h("label", { for: "cap" }, c.t("limits.monthly_cap")),
            h(
              "div",
              { class: "with-unit" },
              h("input", {
                id: "cap",
                type: "text",
                inputmode: "decimal",
                autocomplete: "off",
                spellcheck: "false",
                value: f.capText,
                disabled: locked,
                oninput: (e) => {
                  const text = e.target.value;
                  edit((form) => {
                    form.capText = text;
                  });
                }
              }),
              h("span", { class: "unit" }, c.t("limits.gb"))
            )
          ),
          h(
            "div",
            { class: "field" },
            h("label", { for: "reset-day" }, c.t("limits.reset_day")),
            h(
              "select",
              {
                id: "reset-day",
                value: String(f.resetDay),
                disabled: locked,
                onchange: (e) => {
                  const day = Number(e.target.value);
                  edit((form) => {
                    form.resetDay = day;
                  });
                }
              },
              Array.from({ length: 28 }, (_, i) => h("option", { value: String(i + 1) }, c.number(i + 1)))
            )
          )
        ),
        h("p", { class: "hint" }, c.t("limits.monthly_cap_hint"))
      ),
      // A heading, not a fieldset's legend: WebKitGTK draws a legend across
      // the panel's top border whatever the style says.
      h(
        "section",
        { class: "panel schedule", "aria-labelledby": "schedule-title" },
        h("h2", { id: "schedule-title" }, c.t("limits.schedule")),
        h("p", { class: "hint" }, c.t("limits.schedule_hint")),
        h(
          "div",
          { class: "presets" },
          presets.map(
            (pr) => h(
              "button",
              {
                type: "button",
                disabled: locked,
                onclick: () => edit((form) => {
                  form.grid = pr.grid();
                })
              },
              c.t(pr.label)
            )
          )
        ),
        h("div", { class: "grid-wrap" }, gridEditor(c, f, locked)),
        h("p", { class: "count" }, c.p("limits.hours_selected", countOn(f.grid))),
        !v.limits.exact && !edited ? h("p", { class: "note" }, c.t("limits.inexact")) : null
      ),
      h("p", { class: "hint" }, c.t("limits.portal_note")),
      locked ? h("p", { class: "help" }, accessHelp(c, p)) : null,
      h(
        "div",
        { class: "buttons" },
        resettable ? h(
          "button",
          {
            type: "button",
            class: "link",
            disabled: l.busy || locked,
            onclick: () => void limitsAction("ResetLimits")
          },
          c.t("limits.reset_to_config")
        ) : null,
        h("span", { class: "spacer" }),
        h(
          "button",
          {
            type: "button",
            disabled: !edited || l.busy,
            onclick: () => {
              l.form = null;
              l.message = null;
              render();
            }
          },
          c.t("limits.cancel")
        ),
        h(
          "button",
          { type: "button", class: "primary", disabled: !edited || l.busy || locked, onclick: save },
          c.t(l.busy ? "limits.saving" : "limits.save")
        )
      ),
      messageLine(l.message, c)
    );
  }

  // src/pairing.ts
  function cleanCode(code) {
    return code.replace(/[\s-]/g, "").toUpperCase();
  }
  async function pair() {
    const s = state.pairing;
    const code = cleanCode(s.code);
    s.codeError = !/^[A-Z0-9]{8}$/.test(code);
    s.consentError = !s.agree;
    s.message = null;
    if (s.codeError || s.consentError) {
      render();
      return;
    }
    s.busy = true;
    render();
    const r = await call("Pair", code, true);
    s.busy = false;
    if ("failure" in r) {
      s.message = failureMessage(r.failure);
    } else if (r.value.ok) {
      const waiting = state.payload !== null && offered(state.payload.view.pill).includes("pairing");
      state.status.message = { key: "pairing.success", vars: { device: r.value.deviceId ?? "" }, error: false, keep: waiting };
      s.code = "";
      choose("status");
    } else if (r.value.error === "invalid_code") {
      s.codeError = true;
    } else if (r.value.error === "consent_required") {
      s.consentError = true;
    } else if (r.value.error === "rate_limited") {
      const secs = r.value.retryAfterSec ?? 0;
      s.message = secs > 0 ? { key: "errors.rate_limited", vars: { seconds: secs }, error: true } : { key: "errors.rate_limited_later", vars: {}, error: true };
    } else {
      s.message = errorMessage(r.value.error, r.value.detail);
    }
    render();
  }
  function unwrapLines(text) {
    const out = [];
    for (const line of text.split("\n")) {
      const prev = out.length > 0 ? out[out.length - 1] : "";
      if (prev.trim() !== "" && line.trim() !== "" && !line.startsWith("- ")) {
        out[out.length - 1] = prev.trimEnd() + " " + line.trim();
      } else {
        out.push(line);
      }
    }
    return out.join("\n");
  }
  async function openConsent() {
    const r = await call("ConsentText");
    if ("failure" in r) {
      state.pairing.message = failureMessage(r.failure);
      render();
      return;
    }
    state.pairing.consent = unwrapLines(String(r.value));
    render();
    document.getElementById("consent-close")?.focus();
  }
  function closeConsent() {
    if (state.pairing.consent === null) return;
    state.pairing.consent = null;
    render();
    document.getElementById("consent-link")?.focus();
  }
  function pairingScreen(c) {
    const s = state.pairing;
    return h(
      "div",
      { class: "screen", "data-key": "pairing" },
      h("p", null, c.t("pairing.intro")),
      h(
        "form",
        {
          class: "panel form",
          novalidate: true,
          onsubmit: (e) => {
            e.preventDefault();
            if (!s.busy) void pair();
          }
        },
        h(
          "div",
          { class: "field" },
          h("label", { for: "code" }, c.t("pairing.code")),
          h("input", {
            id: "code",
            class: "code",
            type: "text",
            maxlength: 12,
            placeholder: "ABCD-2345",
            autocomplete: "off",
            autocapitalize: "characters",
            spellcheck: "false",
            value: s.code,
            "aria-invalid": s.codeError ? "true" : null,
            "aria-describedby": s.codeError ? "code-error" : null,
            oninput: (e) => {
              const el = e.target;
              const start2 = el.selectionStart;
              const end = el.selectionEnd;
              const upper = el.value.toUpperCase().slice(0, 12);
              if (upper !== el.value) {
                el.value = upper;
                if (start2 !== null && end !== null) el.setSelectionRange(start2, end);
              }
              s.code = upper;
            }
          }),
          s.codeError ? h("p", { id: "code-error", class: "field-error" }, c.t("errors.invalid_code")) : null
        ),
        h(
          "section",
          { class: "consent", "aria-labelledby": "consent-box-title" },
          h("h2", { id: "consent-box-title" }, c.t("pairing.consent_title")),
          h("ul", null, ["pairing.consent_1", "pairing.consent_2", "pairing.consent_3"].map((k) => h("li", null, c.t(k)))),
          h(
            "a",
            {
              href: "#",
              id: "consent-link",
              onclick: (e) => {
                e.preventDefault();
                void openConsent();
              }
            },
            c.t("pairing.consent_link")
          )
        ),
        h(
          "div",
          { class: "field" },
          h(
            "label",
            { class: "check" },
            h("input", {
              id: "agree",
              type: "checkbox",
              checked: s.agree,
              "aria-invalid": s.consentError ? "true" : null,
              "aria-describedby": s.consentError ? "agree-error" : null,
              onchange: (e) => {
                s.agree = e.target.checked;
                render();
              }
            }),
            h("span", null, c.t("pairing.agree"))
          ),
          s.consentError ? h("p", { id: "agree-error", class: "field-error" }, c.t("errors.consent_required")) : null
        ),
        h(
          "div",
          { class: "buttons" },
          h("span", { class: "spacer" }),
          h("button", { type: "submit", class: "primary", disabled: s.busy }, c.t(s.busy ? "pairing.pairing" : "pairing.pair"))
        )
      ),
      messageLine(s.message, c)
    );
  }
  function consentDialog(c, text) {
    return h(
      "div",
      { class: "overlay", "data-key": "consent" },
      h(
        "div",
        { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "consent-title" },
        h("h2", { id: "consent-title" }, c.t("pairing.consent_title")),
        h("pre", { class: "consent-text", tabindex: 0 }, text),
        h(
          "div",
          { class: "buttons" },
          h("span", { class: "spacer" }),
          h("button", { type: "button", id: "consent-close", class: "primary", onclick: closeConsent }, c.t("pairing.consent_close"))
        )
      )
    );
  }

  // src/payloads.ts
  function forgetMessages() {
    for (const screen of [state.status, state.limits, state.pairing]) {
      if (screen.message?.keep === true) screen.message = { ...screen.message, keep: false };
      else screen.message = null;
    }
  }
  function apply(p) {
    if (p === null || p === void 0 || typeof p !== "object" || p.view === void 0 || p.view === null) return;
    if (state.payload !== null && state.payload.view.agent !== p.view.agent) forgetMessages();
    state.payload = p;
    state.pendingLanguage = null;
    document.documentElement.lang = p.language;
    document.title = cat().t("app.title");
    render();
  }
  function askState(b) {
    b.call("State").then(
      (p) => {
        if (!state.fromEvent) apply(p);
      },
      () => {
        if (state.payload === null) setTimeout(() => askState(b), 2e3);
      }
    );
  }
  var started = false;
  function start() {
    const b = bridge();
    if (started || b === void 0) return;
    started = true;
    b.on("state", (p) => {
      state.fromEvent = true;
      apply(p);
    });
    askState(b);
  }

  // src/main.ts
  async function setLanguage(tag) {
    state.pendingLanguage = tag;
    render();
    const r = await call("SetLanguage", tag);
    state.pendingLanguage = null;
    if ("failure" in r) {
      const v = state.payload?.view;
      const screen = v === void 0 ? "status" : selected(v);
      state[screen].message = failureMessage(r.failure);
      render();
      return;
    }
    apply(r.value);
  }
  function header(c, p) {
    return h(
      "header",
      { class: "header" },
      h("h1", null, c.t("app.title")),
      h(
        "select",
        {
          class: "language",
          "aria-label": c.t("app.language"),
          value: state.pendingLanguage ?? p.language,
          onchange: (e) => void setLanguage(e.target.value)
        },
        p.languages.map((l) => h("option", { value: l.tag, lang: l.tag }, l.name))
      )
    );
  }
  function tabs(c, list, current) {
    const labels = { status: "nav.status", limits: "nav.limits", pairing: "nav.pairing" };
    return h(
      "nav",
      { class: "tabs", role: "tablist" },
      list.map(
        (s) => h(
          "button",
          {
            type: "button",
            role: "tab",
            id: "tab-" + s,
            "aria-selected": s === current ? "true" : "false",
            "aria-controls": "panel",
            tabindex: s === current ? 0 : -1,
            onclick: () => choose(s),
            onkeydown: (e) => {
              const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
              if (step === 0) return;
              const next = list[(list.indexOf(s) + step + list.length) % list.length];
              choose(next);
              document.getElementById("tab-" + next)?.focus();
            }
          },
          c.t(labels[s])
        )
      )
    );
  }
  function footer(c, p) {
    const v = p.view;
    const u = v.update;
    let update = null;
    if (u !== null && u !== void 0) {
      if (u.result !== void 0 && u.result !== "") update = c.t("footer.update_" + u.result, { version: u.version ?? "" });
      else if (u.off !== void 0 && u.off !== "") update = c.t("footer.update_" + u.off);
      else if (u.auto === true) update = c.t("footer.update_auto");
    }
    const pong = parseTime(v.lastPongAt);
    return h(
      "footer",
      { class: "footer" },
      h("span", null, c.t("footer.version", { version: v.version !== "" ? v.version : p.appVersion })),
      update === null ? null : h("span", null, update),
      h(
        "span",
        null,
        pong === null ? c.t("footer.last_ping_never") : c.t(v.lastKnown ? "footer.last_ping_last_known" : "footer.last_ping", { ago: c.ago(v.lastPongAt, state.now) })
      ),
      p.devBuild ? h("span", { class: "dev" }, c.t("app.dev_build")) : null
    );
  }
  function page() {
    const c = cat();
    const p = state.payload;
    if (p === null) return [h("p", { class: "loading", role: "status" }, c.t("app.loading"))];
    const list = offered(p.view.pill);
    const current = selected(p.view);
    const screen = current === "status" ? statusScreen(c, p) : current === "limits" ? limitsScreen(c, p) : pairingScreen(c);
    const consent = current === "pairing" ? state.pairing.consent : null;
    return [
      h(
        "div",
        { class: "app", inert: consent !== null },
        header(c, p),
        tabs(c, list, current),
        h("main", { id: "panel", role: "tabpanel", "aria-labelledby": "tab-" + current }, screen),
        footer(c, p)
      ),
      consent !== null ? consentDialog(c, consent) : null
    ];
  }
  var root = null;
  function render() {
    if (root === null) return;
    patch(root, page());
  }
  function init() {
    root = document.getElementById("root");
    render();
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      if (state.pairing.consent !== null) closeConsent();
      else if (state.status.menuOpen) {
        state.status.menuOpen = false;
        render();
        document.getElementById("pause-button")?.focus();
      }
    });
    document.addEventListener("click", (e) => {
      if (!state.status.menuOpen) return;
      const t = e.target;
      if (t instanceof Element && t.closest(".menu-wrap") !== null) return;
      state.status.menuOpen = false;
      render();
    });
    window.addEventListener("pointerup", endStroke);
    setInterval(() => {
      state.now = Date.now();
      start();
      render();
    }, 1e3);
    start();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
