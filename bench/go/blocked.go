// The blocked benchmark as goroutines, the peer of blocked/slot: 100,000 goroutines wait on
// one channel, on one thread (GOMAXPROCS=1). Prints the time to create them until all wait,
// and the growth of resident memory and of page tables per waiting goroutine, then lets
// them all end.
//
// Prints: "blocked go tasks=N seconds=S bytes_per_task=B pte_bytes_per_task=P".
package main

import (
	"bufio"
	"fmt"
	"os"
	"runtime"
	"strconv"
	"strings"
	"sync/atomic"
	"time"
)

const tasks = 100000

// A field of /proc/self/status (in kB there), in bytes.
func status(field string) int64 {
	f, err := os.Open("/proc/self/status")
	if err != nil {
		return 0
	}
	defer f.Close()
	s := bufio.NewScanner(f)
	for s.Scan() {
		if strings.HasPrefix(s.Text(), field) {
			v := strings.Fields(s.Text()[len(field):])
			n, _ := strconv.ParseInt(v[0], 10, 64)
			return n * 1024
		}
	}
	return 0
}

var waiting int64

func main() {
	runtime.GOMAXPROCS(1)
	gate := make(chan int)
	finished := make(chan int, tasks)
	runtime.GC()
	rss0, pte0 := status("VmRSS:"), status("VmPTE:")
	start := time.Now()
	for i := 0; i < tasks; i++ {
		go func() {
			atomic.AddInt64(&waiting, 1)
			finished <- <-gate
		}()
	}
	for atomic.LoadInt64(&waiting) < tasks {
		runtime.Gosched()
	}
	took := time.Since(start).Seconds()
	rss1, pte1 := status("VmRSS:"), status("VmPTE:")
	fmt.Printf("blocked go tasks=%d seconds=%.6f bytes_per_task=%.0f pte_bytes_per_task=%.0f\n",
		tasks, took, float64(rss1-rss0)/tasks, float64(pte1-pte0)/tasks)
	for i := 0; i < tasks; i++ {
		gate <- i
	}
	for i := 0; i < tasks; i++ {
		<-finished
	}
}
