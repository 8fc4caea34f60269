// boxpeer plays the print box's side of the direct path for tests: the multiplexer in
// the client role (hashicorp/yamux) and the proxy actions with their MessagePack
// records (vmihailenco/msgpack), both from libraries the agent does not share.
//
//	boxpeer -listen 127.x.y.z:0 [-open N]   serve proxy actions over TCP connections
//	boxpeer -quic-listen 127.x.y.z:0 -alpn TOKEN -answer N
//	                                        the box's QUIC side on a UDP address
//	boxpeer -quic-fd FD -alpn TOKEN -answer N
//	                                        the same on an inherited UDP socket (the one
//	                                        the box punched from)
//	boxpeer -quic-dial ADDR -alpn TOKEN -answer N
//	                                        dial QUIC, write the answer byte, then serve
//	boxpeer -encode                         print the records' encodings in hex
//
// The QUIC modes (quic-go) check or write the answer byte as the first byte of the
// connection's first stream, then run the multiplexer in the client role on it.
// -retry makes the listener demand a Retry; -key-update-interval N makes quic-go
// update its keys every N packets; -no-streams lets the peer open no stream at all
// (the handshake completes, the stream the dialler needs never comes).
//
// Every key update of a QUIC connection is reported as it takes effect in quic-go
// ("key-update generation=N remote=true" when the agent started it): what the peer saw
// on the wire, not what the agent counts.
//
// Lines on standard output report what happened ("listening ADDR", "tcp-refused MSG",
// "open-ok N", "quic-closed app=true code=0 reason=...", ...); tests read them. Dial
// targets of the "tcp" action and QUIC addresses must be loopback addresses (or, in the
// network-namespace labs, RFC 5737 documentation addresses).
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"
	_ "unsafe" // go:linkname

	"github.com/hashicorp/yamux"
	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
	"github.com/vmihailenco/msgpack/v5"
)

// quic-go keeps its key update interval in an internal package; tests shorten it.
//
//go:linkname keyUpdateInterval github.com/lucas-clemente/quic-go/internal/handshake.KeyUpdateInterval
var keyUpdateInterval uint64

// noStreams: the QUIC side allows the peer no bidirectional stream.
var noStreams bool

type ConnReq struct {
	Action string `msgpack:"act"`
	Addr   string `msgpack:"addr"`
}

type ConnResp struct {
	Code int    `msgpack:"code"`
	Msg  string `msgpack:"msg"`
}

var outMu sync.Mutex

func report(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Printf(format+"\n", args...)
}

func writeResp(w io.Writer, code int, msg string) error {
	b, err := msgpack.Marshal(&ConnResp{Code: code, Msg: msg})
	if err != nil {
		return err
	}
	_, err = w.Write(b)
	return err
}

func isLoopback(addr string) bool {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return false
	}
	ip := net.ParseIP(host)
	return ip != nil && (ip.IsLoopback() || isDocumentationNet(ip))
}

// isDocumentationNet: the RFC 5737 blocks, which no public network routes; the
// network-namespace labs give their hosts these addresses.
func isDocumentationNet(ip net.IP) bool {
	for _, cidr := range []string{"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"} {
		_, n, _ := net.ParseCIDR(cidr)
		if n.Contains(ip) {
			return true
		}
	}
	return false
}

func serveStream(sess *yamux.Session, s *yamux.Stream) {
	defer s.Close()
	r := bufio.NewReader(s)
	var req ConnReq
	if err := msgpack.NewDecoder(r).Decode(&req); err != nil {
		report("bad-request %v", err)
		return
	}
	report("request %s %s", req.Action, req.Addr)
	switch req.Action {
	case "ping":
		writeResp(s, 0, "")
	case "tcp":
		if !isLoopback(req.Addr) {
			msg := "target is not a loopback address"
			report("tcp-refused %s", msg)
			writeResp(s, 1, msg)
			return
		}
		c, err := net.Dial("tcp", req.Addr)
		if err != nil {
			report("tcp-refused %s", err.Error())
			writeResp(s, 1, err.Error())
			return
		}
		defer c.Close()
		if writeResp(s, 0, "") != nil {
			return
		}
		done := make(chan struct{})
		go func() {
			io.Copy(c, r)
			if tc, ok := c.(*net.TCPConn); ok {
				tc.CloseWrite()
			}
			close(done)
		}()
		io.Copy(s, c)
		s.Close()
		<-done
	case "speedTestDown":
		n, _ := strconv.Atoi(req.Addr)
		if writeResp(s, 0, "") != nil {
			return
		}
		buf := make([]byte, 32*1024)
		for i := range buf {
			buf[i] = byte(i)
		}
		for n > 0 {
			m := n
			if m > len(buf) {
				m = len(buf)
			}
			if _, err := s.Write(buf[:m]); err != nil {
				return
			}
			n -= m
		}
	case "speedTestUp":
		n, _ := strconv.Atoi(req.Addr)
		if writeResp(s, 0, "") != nil {
			return
		}
		got, err := io.CopyN(io.Discard, r, int64(n))
		report("speed-up-received %d", got)
		if err == nil {
			writeResp(s, 0, "")
		}
	case "echoTest":
		if writeResp(s, 0, "") != nil {
			return
		}
		io.Copy(s, r)
	case "terminate":
		report("terminate")
		sess.Close()
	default:
		writeResp(s, 1, "unknown action")
	}
}

// Opens n streams towards the agent; each sends a line and expects it echoed.
func openStreams(sess *yamux.Session, n int) {
	for i := 0; i < n; i++ {
		s, err := sess.OpenStream()
		if err != nil {
			report("open-fail %v", err)
			return
		}
		go func(i int, s *yamux.Stream) {
			defer s.Close()
			msg := []byte(fmt.Sprintf("box stream %d\n", i))
			if _, err := s.Write(msg); err != nil {
				report("open-fail %v", err)
				return
			}
			back := make([]byte, len(msg))
			if _, err := io.ReadFull(s, back); err != nil || string(back) != string(msg) {
				report("open-fail echo %v", err)
				return
			}
			report("open-ok %d %d", i, s.StreamID())
		}(i, s)
	}
}

func serveConn(c io.ReadWriteCloser, open int) {
	cfg := yamux.DefaultConfig()
	sess, err := yamux.Client(c, cfg)
	if err != nil {
		report("session-fail %v", err)
		c.Close()
		return
	}
	if open > 0 {
		go openStreams(sess, open)
	}
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			report("session-end %v", err)
			return
		}
		go serveStream(sess, s)
	}
}

func main() {
	listen := flag.String("listen", "", "TCP address to listen on")
	open := flag.Int("open", 0, "streams to open towards the agent on each connection")
	encode := flag.Bool("encode", false, "print the encoded records and exit")
	quicListen := flag.String("quic-listen", "", "UDP address to listen for QUIC on")
	quicFd := flag.Int("quic-fd", -1, "inherited UDP socket to listen for QUIC on")
	quicDial := flag.String("quic-dial", "", "UDP address to dial QUIC to")
	alpn := flag.String("alpn", "", "the TLS application protocol (the shared token)")
	answer := flag.Int("answer", 0, "the answer byte")
	retry := flag.Bool("retry", false, "demand a Retry before accepting a connection")
	keyUpdate := flag.Uint64("key-update-interval", 0, "update keys every N packets")
	flag.BoolVar(&noStreams, "no-streams", false, "allow the peer no stream")
	flag.Parse()
	if *keyUpdate > 0 {
		keyUpdateInterval = *keyUpdate
	}
	if *quicListen != "" || *quicFd >= 0 {
		runQuicListener(*quicListen, *quicFd, *alpn, byte(*answer), *retry, *open)
		return
	}
	if *quicDial != "" {
		runQuicDial(*quicDial, *alpn, byte(*answer), *open)
		return
	}

	if *encode {
		for _, v := range []interface{}{
			&ConnReq{Action: "ping"},
			&ConnReq{Action: "tcp", Addr: "127.0.0.1:9100"},
			&ConnResp{},
			&ConnResp{Code: 1, Msg: "refused"},
			&ConnResp{Code: 300, Msg: ""},
			&ConnResp{Code: -1, Msg: "x"},
		} {
			b, err := msgpack.Marshal(v)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			fmt.Println(hex.EncodeToString(b))
		}
		return
	}
	if *listen == "" || !isLoopback(*listen) {
		fmt.Fprintln(os.Stderr, "boxpeer: -listen needs a loopback address")
		os.Exit(2)
	}
	l, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	report("listening %s", l.Addr().String())
	for {
		c, err := l.Accept()
		if err != nil {
			return
		}
		go serveConn(c, *open)
	}
}

// keyUpdateTracer reports the key updates of every connection.
type keyUpdateTracer struct{ logging.NullTracer }

func (keyUpdateTracer) TracerForConnection(context.Context, logging.Perspective,
	logging.ConnectionID) logging.ConnectionTracer {
	return keyUpdateConnTracer{}
}

type keyUpdateConnTracer struct{ logging.NullConnectionTracer }

func (keyUpdateConnTracer) UpdatedKey(generation logging.KeyPhase, remote bool) {
	report("key-update generation=%d remote=%v", generation, remote)
}

func quicConfig(retry bool) *quic.Config {
	c := &quic.Config{
		Versions:                 []quic.VersionNumber{quic.Version1},
		RequireAddressValidation: func(net.Addr) bool { return retry },
		Tracer:                   keyUpdateTracer{},
	}
	if noStreams {
		c.MaxIncomingStreams = -1
	}
	return c
}

func tlsConfig(alpn string) *tls.Config {
	cert, err := selfSigned()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	return &tls.Config{
		Certificates:       []tls.Certificate{cert},
		NextProtos:         []string{alpn},
		InsecureSkipVerify: true,
	}
}

// reportClose waits for the connection's end and reports how it was closed.
func reportClose(conn quic.Connection) {
	_, err := conn.AcceptStream(context.Background())
	var ae *quic.ApplicationError
	if errors.As(err, &ae) {
		report("quic-closed app=true remote=%v code=%d reason=%s", ae.Remote, ae.ErrorCode, ae.ErrorMessage)
		return
	}
	report("quic-closed app=false err=%v", err)
}

func serveQuic(conn quic.Connection, answer byte, open int) {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	s, err := conn.AcceptStream(ctx)
	cancel()
	if err != nil {
		report("stream-fail %v", err)
		conn.CloseWithError(0, "fail to open stream")
		return
	}
	b := make([]byte, 1)
	if _, err := io.ReadFull(s, b); err != nil {
		report("stream-fail %v", err)
		conn.CloseWithError(0, "fail to open stream")
		return
	}
	if b[0] != answer {
		report("answer-wrong %d", b[0])
		conn.CloseWithError(0, "wrong answer byte")
		return
	}
	report("answer-ok")
	go reportClose(conn)
	serveConn(s, open)
}

func runQuicListener(addr string, fd int, alpn string, answer byte, retry bool, open int) {
	var pc net.PacketConn
	var err error
	if fd >= 0 {
		f := os.NewFile(uintptr(fd), "udp")
		pc, err = net.FilePacketConn(f)
		f.Close()
	} else {
		if !isLoopback(addr) {
			fmt.Fprintln(os.Stderr, "boxpeer: -quic-listen needs a loopback address")
			os.Exit(2)
		}
		pc, err = net.ListenPacket("udp", addr)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	l, err := quic.Listen(pc, tlsConfig(alpn), quicConfig(retry))
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	report("listening %s", pc.LocalAddr().String())
	for {
		conn, err := l.Accept(context.Background())
		if err != nil {
			report("listener-end %v", err)
			return
		}
		report("quic-accepted %s", conn.RemoteAddr().String())
		go serveQuic(conn, answer, open)
	}
}

func runQuicDial(addr, alpn string, answer byte, open int) {
	if !isLoopback(addr) {
		fmt.Fprintln(os.Stderr, "boxpeer: -quic-dial needs a loopback address")
		os.Exit(2)
	}
	conn, err := quic.DialAddr(addr, tlsConfig(alpn), quicConfig(false))
	if err != nil {
		report("dial-fail %v", err)
		os.Exit(1)
	}
	report("quic-connected %s", conn.LocalAddr().String())
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		report("stream-fail %v", err)
		os.Exit(1)
	}
	if _, err := s.Write([]byte{answer}); err != nil {
		report("stream-fail %v", err)
		os.Exit(1)
	}
	done := make(chan struct{})
	go func() {
		reportClose(conn)
		close(done)
	}()
	serveConn(s, open)
	<-done
}
