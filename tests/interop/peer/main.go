// The reference peer for the interop tests: an edge built on the reference
// yamux implementation and Go's protobuf. It listens on loopback with TLS,
// prints "LISTEN <addr>", serves one connection through the named scenario
// and exits 0 when every check held (1 with "peer: <why>" on stderr).
package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"google.golang.org/protobuf/proto"

	pb "corvane.test/tunnelpb"
)

var (
	scenario = flag.String("scenario", "", "what to run")
	certFile = flag.String("cert", "", "server certificate (PEM)")
	keyFile  = flag.String("key", "", "server key (PEM)")
	pubKey   = flag.String("pubkey", "", "device public key, base64; empty: no signature expected")
	wantSNI  = flag.String("sni", "", "server name the client must send")
	backlog  = flag.Int("backlog", 256, "accept backlog")
	keepMs   = flag.Int("keepalive-ms", 0, "keep-alive interval; 0: off")
)

const authContext = "ptun1-auth-v1"

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "peer: "+format+"\n", a...)
	os.Exit(1)
}

func check(err error, what string) {
	if err != nil {
		fail("%s: %v", what, err)
	}
}

func writeFrame(w io.Writer, m proto.Message) error {
	b, err := proto.Marshal(m)
	if err != nil {
		return err
	}
	buf := make([]byte, 4+len(b))
	binary.BigEndian.PutUint32(buf, uint32(len(b)))
	copy(buf[4:], b)
	_, err = w.Write(buf)
	return err
}

func readFrame(r io.Reader, m proto.Message) error {
	var p [4]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return err
	}
	n := binary.BigEndian.Uint32(p[:])
	if n > 65536 {
		return errors.New("frame too large")
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return err
	}
	return proto.Unmarshal(body, m)
}

// pattern is the byte stream both sides generate for a seed (xorshift32).
func pattern(n int, seed uint32) []byte {
	b := make([]byte, n)
	x := seed*2654435761 + 1
	for i := range b {
		x ^= x << 13
		x ^= x >> 17
		x ^= x << 5
		b[i] = byte(x)
	}
	return b
}

func bulkSize(i int) int { return 300000 + i*7919 }

// handshake plays the edge's side and returns the control stream.
func handshake(s *yamux.Session) *yamux.Stream {
	ctl, err := s.AcceptStream()
	check(err, "accept control stream")
	if ctl.StreamID() != 1 {
		fail("control stream id %d, want 1", ctl.StreamID())
	}
	var m pb.ControlMessage
	check(readFrame(ctl, &m), "read hello")
	h := m.GetHello()
	if h == nil || h.ProtocolVersion != 1 || h.AgentVersion != "test-agent" || h.DeviceId != "dev-1" || h.Os != "linux" {
		fail("unexpected hello %v", &m)
	}
	nonce := make([]byte, 32)
	rand.Read(nonce)
	check(writeFrame(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Challenge{Challenge: &pb.Challenge{Nonce: nonce}}}), "send challenge")
	check(readFrame(ctl, &m), "read auth")
	a := m.GetAuth()
	if a == nil || a.DeviceId != "dev-1" || a.Token != "tok" {
		fail("unexpected auth %v", &m)
	}
	if *pubKey == "" {
		if len(a.Signature) != 0 {
			fail("signature sent without a signer")
		}
	} else {
		pub, err := base64.StdEncoding.DecodeString(*pubKey)
		check(err, "public key")
		if !ed25519.Verify(ed25519.PublicKey(pub), append([]byte(authContext), nonce...), a.Signature) {
			fail("bad signature")
		}
	}
	acc := &pb.Accept{DeviceId: "dev-assigned", Settings: &pb.Settings{MaxStreams: 9, BlockedPorts: []uint32{25, 26}}}
	check(writeFrame(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Accept{Accept: acc}}), "send accept")
	return ctl
}

func recvControl(ctl *yamux.Stream) *pb.ControlMessage {
	var m pb.ControlMessage
	check(readFrame(ctl, &m), "read control")
	return &m
}

func sendControl(ctl *yamux.Stream, m *pb.ControlMessage) {
	check(writeFrame(ctl, m), "send control")
}

// sendLast sends the last message of a scenario. The agent closes the
// session as soon as it reads it, and the reference may then report a
// shutdown for a frame that did leave, so the error is not checked. For the
// same reason every checked write of a scenario must have returned before
// its last message goes: the agent may close the session only after that.
func sendLast(ctl *yamux.Stream, m *pb.ControlMessage) {
	writeFrame(ctl, m)
}

func settingsMsg(n uint32) *pb.ControlMessage {
	return &pb.ControlMessage{Msg: &pb.ControlMessage_Settings{Settings: &pb.Settings{MaxStreams: n}}}
}

// openData opens a data stream and exchanges the header.
func openData(s *yamux.Session, i int) *yamux.Stream {
	st, err := s.OpenStream()
	check(err, "open stream")
	check(writeFrame(st, &pb.StreamOpen{StreamId: uint64(i), Host: fmt.Sprintf("h%d", i), Port: uint32(1000 + i)}), "send open")
	return st
}

func readResult(st *yamux.Stream) *pb.StreamResult {
	var r pb.StreamResult
	check(readFrame(st, &r), "read result")
	return &r
}

// exchange sends data, half-closes, and checks the reply: the SHA-256 of
// what arrived, then the peer's own pattern, then end of stream.
func exchange(st *yamux.Stream, data []byte, want []byte) error {
	if _, err := st.Write(data); err != nil {
		return fmt.Errorf("write: %v", err)
	}
	if err := st.Close(); err != nil {
		return fmt.Errorf("close: %v", err)
	}
	reply, err := io.ReadAll(st)
	if err != nil {
		return fmt.Errorf("read reply: %v", err)
	}
	sum := sha256.Sum256(data)
	if len(reply) < 32 || !bytes.Equal(reply[:32], sum[:]) {
		return errors.New("hash of our data differs")
	}
	if !bytes.Equal(reply[32:], want) {
		return fmt.Errorf("reply data differs (%d bytes, want %d)", len(reply)-32, len(want))
	}
	return nil
}

// answer is the other side of exchange: read to the end, reply hash + data.
func answer(st *yamux.Stream, seed uint32) error {
	got, err := io.ReadAll(st)
	if err != nil {
		return err
	}
	sum := sha256.Sum256(got)
	if _, err := st.Write(append(sum[:], pattern(len(got), seed)...)); err != nil {
		return err
	}
	return st.Close()
}

func parallel(n int, f func(i int) error) {
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			if err := f(i); err != nil {
				errs <- fmt.Errorf("stream %d: %v", i, err)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
}

func waitClosed(s *yamux.Session) {
	select {
	case <-s.CloseChan():
	case <-time.After(15 * time.Second):
		fail("session still open")
	}
}

func main() {
	flag.Parse()
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	check(err, "load certificate")
	base := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13, NextProtos: []string{"ptun/1"}}
	var offered []string
	var sni string
	cfg := base.Clone()
	cfg.GetConfigForClient = func(h *tls.ClientHelloInfo) (*tls.Config, error) {
		offered = h.SupportedProtos
		sni = h.ServerName
		return nil, nil
	}
	ln, err := tls.Listen("tcp", "127.0.0.1:0", cfg)
	check(err, "listen")
	fmt.Printf("LISTEN %s\n", ln.Addr())
	conn, err := ln.Accept()
	check(err, "accept")
	tc := conn.(*tls.Conn)
	tc.SetDeadline(time.Now().Add(10 * time.Second))
	check(tc.Handshake(), "tls handshake")
	tc.SetDeadline(time.Time{})
	cs := tc.ConnectionState()
	if len(offered) != 1 || offered[0] != "ptun/1" || cs.NegotiatedProtocol != "ptun/1" {
		fail("ALPN offered %q, negotiated %q", offered, cs.NegotiatedProtocol)
	}
	if cs.Version != tls.VersionTLS13 {
		fail("TLS version %x", cs.Version)
	}
	if sni != *wantSNI {
		fail("server name %q, want %q", sni, *wantSNI)
	}
	if *scenario == "tls" {
		fmt.Println("OK")
		return
	}

	ycfg := yamux.DefaultConfig()
	ycfg.LogOutput = os.Stderr
	ycfg.AcceptBacklog = *backlog
	ycfg.EnableKeepAlive = *keepMs > 0
	if *keepMs > 0 {
		ycfg.KeepAliveInterval = time.Duration(*keepMs) * time.Millisecond
	}
	var s *yamux.Session
	if *scenario == "client-role" {
		s, err = yamux.Client(conn, ycfg)
	} else {
		s, err = yamux.Server(conn, ycfg)
	}
	check(err, "yamux")

	switch *scenario {
	case "handshake":
		ctl := handshake(s)
		m := recvControl(ctl)
		if m.GetPing().GetSeq() != 1 {
			fail("want ping 1, got %v", m)
		}
		sendLast(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Pong{Pong: &pb.Pong{Seq: 1}}})
		waitClosed(s)

	case "reject", "protocol":
		ctl, err := s.AcceptStream()
		check(err, "accept control stream")
		recvControl(ctl)
		if *scenario == "reject" {
			sendLast(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Reject{Reject: &pb.Reject{
				Code: pb.RejectCode_REJECT_CODE_UPGRADE_REQUIRED, Message: "upgrade", RetryAfterSec: 30}}})
		} else {
			sendLast(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Accept{Accept: &pb.Accept{DeviceId: "x"}}})
		}
		// The agent sends nothing more: its next act is closing the session.
		var m pb.ControlMessage
		if err := readFrame(ctl, &m); err == nil {
			fail("agent sent %v after the refusal", &m)
		}
		waitClosed(s)

	case "streams":
		ctl := handshake(s)
		const n = 40
		var agentOpened sync.WaitGroup
		agentOpened.Add(8)
		go func() {
			// Streams the agent opens: answer each with hash + pattern.
			for i := 0; i < 8; i++ {
				st, err := s.AcceptStream()
				check(err, "accept agent stream")
				if st.StreamID()%2 != 1 {
					fail("agent stream id %d is not odd", st.StreamID())
				}
				go func(st *yamux.Stream) {
					defer agentOpened.Done()
					check(answer(st, 77), "answer agent stream")
				}(st)
			}
		}()
		parallel(n, func(i int) error {
			st := openData(s, i)
			r := readResult(st)
			if r.Status != pb.StreamStatus_STREAM_STATUS_OK || r.RemoteAddr != fmt.Sprintf("h%d:%d", i, 1000+i) {
				return fmt.Errorf("result %v", r)
			}
			return exchange(st, pattern(bulkSize(i), uint32(i)), pattern(bulkSize(i), uint32(500+i)))
		})
		agentOpened.Wait()
		sendLast(ctl, settingsMsg(1))
		waitClosed(s)

	case "stall":
		ctl := handshake(s)
		st := openData(s, 1)
		if r := readResult(st); r.Status != pb.StreamStatus_STREAM_STATUS_OK {
			fail("result %v", r)
		}
		openLen := 4 + proto.Size(&pb.StreamOpen{StreamId: 1, Host: "h1", Port: 1001})
		data := pattern(1<<20, 3)
		st.SetWriteDeadline(time.Now().Add(300 * time.Millisecond))
		n, err := st.Write(data)
		if err != yamux.ErrTimeout || n != 256*1024-openLen {
			fail("stalled write: %d bytes, %v (want %d and a timeout)", n, err, 256*1024-openLen)
		}
		st.SetWriteDeadline(time.Time{})
		sendControl(ctl, settingsMsg(uint32(n)))
		if _, err := st.Write(data[n:]); err != nil {
			fail("rest of the write: %v", err)
		}
		check(st.Close(), "close")
		reply, err := io.ReadAll(st)
		check(err, "read hash")
		sum := sha256.Sum256(data)
		if !bytes.Equal(reply, sum[:]) {
			fail("hash differs")
		}
		sendLast(ctl, settingsMsg(1))
		waitClosed(s)

	case "reset":
		ctl := handshake(s)
		st := openData(s, 1)
		if r := readResult(st); r.Status != pb.StreamStatus_STREAM_STATUS_OK {
			fail("result %v", r)
		}
		// A reset discards what is buffered, so the agent resets only once
		// this byte tells it the result was read.
		_, err := st.Write([]byte("r"))
		check(err, "write")
		if _, err := st.Read(make([]byte, 1)); err != yamux.ErrConnectionReset {
			fail("read after the agent's reset: %v", err)
		}
		if _, err := st.Write([]byte("x")); err != yamux.ErrConnectionReset {
			fail("write after the agent's reset: %v", err)
		}
		// The session goes on: the next stream is refused properly.
		st2 := openData(s, 2)
		r := readResult(st2)
		if r.Status != pb.StreamStatus_STREAM_STATUS_REFUSED || r.Message != "refused" {
			fail("result %v", r)
		}
		if _, err := st2.Read(make([]byte, 1)); err != io.EOF {
			fail("after the reject: %v, want EOF", err)
		}
		st2.Close()
		sendLast(ctl, settingsMsg(1))
		waitClosed(s)

	case "backlog-theirs":
		// Our backlog is 2: the agent's third and fourth opens are reset.
		ctl := handshake(s)
		m := recvControl(ctl) // the agent opened its streams
		if m.GetPing() == nil {
			fail("want ping, got %v", m)
		}
		for i := 0; i < 2; i++ {
			st, err := s.AcceptStream()
			check(err, "accept")
			b := make([]byte, 1)
			_, err = io.ReadFull(st, b)
			check(err, "read")
			st.Write([]byte("y"))
			st.Close()
		}
		sendLast(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Pong{Pong: &pb.Pong{Seq: 1}}})
		waitClosed(s)

	case "backlog-ours":
		// The agent's backlog is 1 and it does not accept: our second open
		// is reset by the agent's multiplexer. It is a bare open: the reset
		// answers its SYN, so a write on it could already fail.
		ctl := handshake(s)
		a := openData(s, 1)
		b, err := s.OpenStream()
		check(err, "open second stream")
		if _, err := b.Read(make([]byte, 1)); err != yamux.ErrConnectionReset {
			fail("second stream: %v, want a reset", err)
		}
		sendControl(ctl, settingsMsg(1))
		r := readResult(a)
		if r.Status != pb.StreamStatus_STREAM_STATUS_LIMIT {
			fail("first stream result %v", r)
		}
		sendLast(ctl, settingsMsg(2))
		waitClosed(s)

	case "keepalive":
		ctl := handshake(s)
		for i := 0; i < 10; i++ {
			_, err := s.Ping()
			check(err, "ping")
			time.Sleep(30 * time.Millisecond)
		}
		if s.IsClosed() {
			fail("session closed")
		}
		sendLast(ctl, settingsMsg(1))
		waitClosed(s)

	case "goaway":
		ctl := handshake(s)
		check(s.GoAway(), "go away")
		sendControl(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Drain{Drain: &pb.Drain{}}})
		m := recvControl(ctl) // the agent went away too
		if m.GetPing() == nil {
			fail("want ping, got %v", m)
		}
		if _, err := s.OpenStream(); err != yamux.ErrRemoteGoAway {
			fail("open after the agent's go-away: %v, want %v", err, yamux.ErrRemoteGoAway)
		}
		sendLast(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Pong{Pong: &pb.Pong{Seq: 1}}})
		waitClosed(s)

	case "client-role":
		// This peer is the multiplexer's client; the C++ side is the server.
		var wg sync.WaitGroup
		wg.Add(1)
		go func() {
			defer wg.Done()
			st, err := s.AcceptStream()
			check(err, "accept server stream")
			if st.StreamID()%2 != 0 {
				fail("server stream id %d is not even", st.StreamID())
			}
			check(answer(st, 88), "answer server stream")
		}()
		parallel(10, func(i int) error {
			st, err := s.OpenStream()
			if err != nil {
				return err
			}
			return exchange(st, pattern(bulkSize(i), uint32(i)), pattern(bulkSize(i), uint32(500+i)))
		})
		wg.Wait()
		s.Close()

	default:
		fail("unknown scenario %q", *scenario)
	}
	fmt.Println("OK")
}
