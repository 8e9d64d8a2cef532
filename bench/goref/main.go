// goref: the agent's sharing engine as a Go developer would write it, on
// crypto/tls, the reference yamux and Go's protobuf. bench_engine runs it
// beside bench_engine_agent through the same development edge, so the C++
// agent is measured against what people would otherwise reach for. It dials
// any address it is given, loopback included: a benchmark peer, never
// shipped or installed.
//
//	goref -server 127.0.0.1:PORT -token T (-ca FILE | -insecure)
package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"runtime"
	"strconv"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
	"google.golang.org/protobuf/proto"

	pb "corvane.test/tunnelpb"
)

const maxFrame = 65536

var (
	server   = flag.String("server", "", "edge host:port")
	token    = flag.String("token", "", "agent token")
	caFile   = flag.String("ca", "", "PEM file of the edge's CA")
	insecure = flag.Bool("insecure", false, "skip edge certificate checks")
)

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
	if n > maxFrame {
		return errors.New("frame too large")
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return err
	}
	return proto.Unmarshal(body, m)
}

func connect() (*yamux.Session, *yamux.Stream, *pb.Settings, error) {
	cfg := &tls.Config{ServerName: "localhost", MinVersion: tls.VersionTLS13, NextProtos: []string{"ptun/1"},
		InsecureSkipVerify: *insecure}
	if *caFile != "" {
		pem, err := os.ReadFile(*caFile)
		if err != nil {
			return nil, nil, nil, err
		}
		cfg.RootCAs = x509.NewCertPool()
		if !cfg.RootCAs.AppendCertsFromPEM(pem) {
			return nil, nil, nil, fmt.Errorf("%s: no certificate", *caFile)
		}
	}
	conn, err := tls.DialWithDialer(&net.Dialer{Timeout: 10 * time.Second}, "tcp", *server, cfg)
	if err != nil {
		return nil, nil, nil, err
	}
	// The C++ agent's multiplexer settings (a 256 KiB stream window, the
	// default here too), so both offer the edge the same.
	ycfg := yamux.DefaultConfig()
	ycfg.AcceptBacklog = 512
	ycfg.KeepAliveInterval = 30 * time.Second
	ycfg.LogOutput = io.Discard
	sess, err := yamux.Client(conn, ycfg)
	if err != nil {
		conn.Close()
		return nil, nil, nil, err
	}
	fail := func(err error) (*yamux.Session, *yamux.Stream, *pb.Settings, error) {
		sess.Close()
		return nil, nil, nil, err
	}
	ctl, err := sess.OpenStream()
	if err != nil {
		return fail(err)
	}
	ctl.SetDeadline(time.Now().Add(15 * time.Second))
	hello := &pb.Hello{ProtocolVersion: 1, AgentVersion: "goref", Os: runtime.GOOS, Arch: runtime.GOARCH}
	if err := writeFrame(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Hello{Hello: hello}}); err != nil {
		return fail(err)
	}
	var m pb.ControlMessage
	if err := readFrame(ctl, &m); err != nil {
		return fail(err)
	}
	if m.GetChallenge() == nil {
		return fail(fmt.Errorf("expected challenge, got %v", &m))
	}
	auth := &pb.Auth{Token: *token}
	if err := writeFrame(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Auth{Auth: auth}}); err != nil {
		return fail(err)
	}
	if err := readFrame(ctl, &m); err != nil {
		return fail(err)
	}
	acc := m.GetAccept()
	if acc == nil {
		return fail(fmt.Errorf("expected accept, got %v", &m))
	}
	ctl.SetDeadline(time.Time{})
	return sess, ctl, acc.GetSettings(), nil
}

// control answers the edge's messages and pings it at its interval.
func control(sess *yamux.Session, ctl *yamux.Stream, settings *pb.Settings) {
	interval := 30 * time.Second
	if s := settings.GetPingIntervalSec(); s != 0 {
		interval = time.Duration(s) * time.Second
	}
	go func() {
		var seq uint64
		t := time.NewTicker(interval)
		defer t.Stop()
		for {
			select {
			case <-t.C:
				seq++
				ping := &pb.Ping{Seq: seq, Stats: &pb.Stats{Sharing: pb.SharingState_SHARING_STATE_ACTIVE}}
				if writeFrame(ctl, &pb.ControlMessage{Msg: &pb.ControlMessage_Ping{Ping: ping}}) != nil {
					return
				}
			case <-sess.CloseChan():
				return
			}
		}
	}()
	for {
		var m pb.ControlMessage
		if err := readFrame(ctl, &m); err != nil {
			sess.Close()
			return
		}
		if m.GetDrain() != nil || m.GetReject() != nil {
			sess.Close()
			return
		}
	}
}

func result(status pb.StreamStatus, msg, remote string) *pb.StreamResult {
	return &pb.StreamResult{Status: status, Message: msg, RemoteAddr: remote}
}

// handle reads the stream's header, dials, answers and relays.
func handle(st *yamux.Stream) {
	defer st.Close()
	st.SetReadDeadline(time.Now().Add(10 * time.Second))
	var open pb.StreamOpen
	if err := readFrame(st, &open); err != nil {
		return
	}
	st.SetReadDeadline(time.Time{})
	if open.Host == "" || open.Port == 0 || open.Port > 65535 {
		writeFrame(st, result(pb.StreamStatus_STREAM_STATUS_ERROR, "invalid destination", ""))
		return
	}
	timeout := 10 * time.Second
	if open.TimeoutMs != 0 {
		timeout = time.Duration(open.TimeoutMs) * time.Millisecond
	}
	c, err := net.DialTimeout("tcp", net.JoinHostPort(open.Host, strconv.Itoa(int(open.Port))), timeout)
	if err != nil {
		status := pb.StreamStatus_STREAM_STATUS_ERROR
		var ne net.Error
		if errors.As(err, &ne) && ne.Timeout() {
			status = pb.StreamStatus_STREAM_STATUS_TIMEOUT
		} else if errors.Is(err, syscall.ECONNREFUSED) {
			status = pb.StreamStatus_STREAM_STATUS_REFUSED
		}
		writeFrame(st, result(status, err.Error(), ""))
		return
	}
	target := c.(*net.TCPConn)
	defer target.Close()
	if err := writeFrame(st, result(pb.StreamStatus_STREAM_STATUS_OK, "", target.RemoteAddr().String())); err != nil {
		return
	}
	// Both ways at once; each direction's end is passed on as a half-close.
	done := make(chan struct{})
	go func() {
		io.Copy(target, st)
		target.CloseWrite()
		close(done)
	}()
	io.Copy(st, target)
	st.Close()
	<-done
}

func run() error {
	sess, ctl, settings, err := connect()
	if err != nil {
		return err
	}
	go control(sess, ctl, settings)
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			return err
		}
		go handle(st)
	}
}

func main() {
	flag.Parse()
	if *server == "" {
		fmt.Fprintln(os.Stderr, "goref: -server is required")
		os.Exit(2)
	}
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-sig
		os.Exit(0)
	}()
	if err := run(); err != nil {
		fmt.Fprintf(os.Stderr, "goref: %v\n", err)
		os.Exit(1)
	}
}
