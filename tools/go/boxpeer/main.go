// boxpeer plays the print box's side of the direct path for tests: the multiplexer in
// the client role (hashicorp/yamux) and the proxy actions with their MessagePack
// records (vmihailenco/msgpack), both from libraries the agent does not share.
//
//	boxpeer -listen 127.x.y.z:0 [-open N]   serve proxy actions over TCP connections
//	boxpeer -encode                         print the records' encodings in hex
//
// Lines on standard output report what happened ("listening ADDR", "tcp-refused MSG",
// "open-ok N", ...); tests read them. Dial targets of the "tcp" action must be
// loopback addresses.
package main

import (
	"bufio"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"

	"github.com/hashicorp/yamux"
	"github.com/vmihailenco/msgpack/v5"
)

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
	return ip != nil && ip.IsLoopback()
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

func serveConn(c net.Conn, open int) {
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
	flag.Parse()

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
