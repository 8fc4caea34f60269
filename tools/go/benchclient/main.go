// benchclient is the baseline of the direct path's throughput figure: the same job as
// the agent's side, written with quic-go and hashicorp/yamux from Debian's packages. It
// dials the Go box peer over QUIC, writes the answer byte on its first stream, runs the
// multiplexer in the server role on it (as the agent does), opens one stream with a
// "tcp" request to target and sends -mb megabytes through it while reading the echo
// back, in 16 KiB writes (the forwarding copy's size).
//
//	benchclient -quic-dial ADDR -alpn TOKEN -answer N -target HOST:PORT -mb 64
//
// Prints one line: "result bytes=N seconds=S cpu=C", C being this process's user plus
// system CPU seconds from its start to the end of the transfer. Addresses must be
// loopback addresses (or RFC 5737 documentation addresses of a network-namespace lab).
//
// With -job the transfer is one way, as a print job: the bytes go out and the service
// answers one byte once it has them all (seconds count up to that byte).
package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/lucas-clemente/quic-go"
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

const writeSize = 16384

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "benchclient: "+format+"\n", args...)
	os.Exit(1)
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

func cpuSeconds() float64 {
	var ru syscall.Rusage
	if syscall.Getrusage(syscall.RUSAGE_SELF, &ru) != nil {
		return 0
	}
	tv := func(t syscall.Timeval) float64 { return float64(t.Sec) + float64(t.Usec)/1e6 }
	return tv(ru.Utime) + tv(ru.Stime)
}

// echo sends n bytes through s while reading them back; the error of the first side
// that failed, if any.
func echo(s net.Conn, block []byte, n int64) error {
	werr := make(chan error, 1)
	go func() {
		var sent int64
		off := 0
		for sent < n {
			m := int64(writeSize)
			if n-sent < m {
				m = n - sent
			}
			if off+int(m) > len(block) {
				off = 0
			}
			if _, err := s.Write(block[off : off+int(m)]); err != nil {
				werr <- err
				return
			}
			sent += m
			off += int(m)
		}
		werr <- nil
	}()
	buf := make([]byte, 64*1024)
	var got int64
	for got < n {
		m, err := s.Read(buf)
		got += int64(m)
		if err != nil {
			if err == io.EOF && got == n {
				break
			}
			return fmt.Errorf("read after %d bytes: %v", got, err)
		}
	}
	return <-werr
}

// oneWay sends n bytes through s and waits for the one byte the service answers once it
// has them all.
func oneWay(s net.Conn, block []byte, n int64) error {
	var sent int64
	off := 0
	for sent < n {
		m := int64(writeSize)
		if n-sent < m {
			m = n - sent
		}
		if off+int(m) > len(block) {
			off = 0
		}
		if _, err := s.Write(block[off : off+int(m)]); err != nil {
			return err
		}
		sent += m
		off += int(m)
	}
	one := make([]byte, 1)
	if _, err := io.ReadFull(s, one); err != nil {
		return fmt.Errorf("answer: %v", err)
	}
	return nil
}

func main() {
	dial := flag.String("quic-dial", "", "the box peer's QUIC address")
	alpn := flag.String("alpn", "", "the TLS application protocol (the shared token)")
	answer := flag.Int("answer", 0, "the answer byte")
	target := flag.String("target", "", "the echo service the box peer connects to")
	mb := flag.Int64("mb", 64, "megabytes (10^6 bytes) to send")
	job := flag.Bool("job", false, "send one way and wait for the service's one-byte answer")
	flag.Parse()
	if !isLoopback(*dial) || !isLoopback(*target) {
		fail("-quic-dial and -target need loopback addresses")
	}
	tlsConf := &tls.Config{NextProtos: []string{*alpn}, InsecureSkipVerify: true}
	// quic-go's default windows are the agent's: 512 KiB growing to 6 MiB per stream,
	// 768 KiB growing to 15 MiB per connection.
	quicConf := &quic.Config{
		Versions:        []quic.VersionNumber{quic.Version1},
		MaxIdleTimeout:  30 * time.Second,
		KeepAlivePeriod: 10 * time.Second,
	}
	conn, err := quic.DialAddr(*dial, tlsConf, quicConf)
	if err != nil {
		fail("dial: %v", err)
	}
	qs, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		fail("stream: %v", err)
	}
	if _, err := qs.Write([]byte{byte(*answer)}); err != nil {
		fail("answer byte: %v", err)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	sess, err := yamux.Server(qs, cfg)
	if err != nil {
		fail("multiplexer: %v", err)
	}
	s, err := sess.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	req, _ := msgpack.Marshal(&ConnReq{Action: "tcp", Addr: *target})
	if _, err := s.Write(req); err != nil {
		fail("request: %v", err)
	}
	var resp ConnResp
	if err := msgpack.NewDecoder(s).Decode(&resp); err != nil || resp.Code != 0 {
		fail("answer: %v %d %s", err, resp.Code, resp.Msg)
	}

	block := make([]byte, 1<<20)
	rand.New(rand.NewSource(9)).Read(block)
	n := *mb * 1000 * 1000
	t0 := time.Now()
	transfer := echo
	if *job {
		transfer = oneWay
	}
	if err := transfer(s, block, n); err != nil {
		fail("transfer: %v", err)
	}
	secs := time.Since(t0).Seconds()
	cpu := cpuSeconds()
	fmt.Printf("result bytes=%d seconds=%.6f cpu=%.3f\n", n, secs, cpu)
	s.Close()
	sess.Close()
	conn.CloseWithError(0, "done")
}
