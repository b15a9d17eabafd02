// The command line of the HTTP/2 conformance suite, for a copy of its sources that lacks its own
// (tests/e2e/http2_conformance builds with this one then): the flags that step uses, with the suite's names.
package main

import (
	"flag"
	"fmt"
	"os"
	"time"

	"github.com/summerwind/h2spec"
	"github.com/summerwind/h2spec/config"
)

func main() {
	c := &config.Config{}
	timeout := 0
	flag.StringVar(&c.Host, "h", "127.0.0.1", "target host")
	flag.IntVar(&c.Port, "p", 0, "target port")
	flag.StringVar(&c.Path, "P", "/", "target path")
	flag.IntVar(&timeout, "o", 2, "seconds each case waits")
	flag.IntVar(&c.MaxHeaderLen, "max-header-length", 4000, "largest header the cases send")
	flag.StringVar(&c.JUnitReport, "j", "", "JUnit report file")
	flag.BoolVar(&c.Strict, "S", false, "run the strict cases too")
	flag.BoolVar(&c.Verbose, "v", false, "show each frame")
	flag.BoolVar(&c.DryRun, "dryrun", false, "list the cases only")
	flag.Parse()
	c.Timeout = time.Duration(timeout) * time.Second
	c.Sections = flag.Args()
	if c.Port == 0 {
		c.Port = 80
	}
	ok, err := h2spec.Run(c)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if !ok {
		os.Exit(1)
	}
}
