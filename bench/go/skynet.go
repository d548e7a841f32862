// The skynet tree as goroutines, the peer of skynet/slot: a 10-ary tree whose leaves are
// their numbers, summed back up through one channel per goroutine, on one thread
// (GOMAXPROCS=1). Runs the tree REPS times in this process; the first run is the fresh one
// (every goroutine stack new), the others reuse the stacks Go keeps.
//
// Usage: skynet [LEAVES [REPS]]   (default 1000000 3)
// Prints one line per run: "skynet go leaves=N rep=R seconds=S sum=X".
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"time"
)

func node(out chan<- int64, num, size int64) {
	if size == 1 {
		out <- num
		return
	}
	part := size / 10
	var parts [10]chan int64
	for i := int64(0); i < 10; i++ {
		parts[i] = make(chan int64, 1)
		go node(parts[i], num+i*part, part)
	}
	var sum int64
	for i := 0; i < 10; i++ {
		sum += <-parts[i]
	}
	out <- sum
}

func arg(i int, def int64) int64 {
	if len(os.Args) <= i {
		return def
	}
	v, err := strconv.ParseInt(os.Args[i], 10, 64)
	if err != nil || v < 1 {
		fmt.Fprintf(os.Stderr, "skynet: not a positive number: %q\n", os.Args[i])
		os.Exit(2)
	}
	return v
}

func main() {
	runtime.GOMAXPROCS(1)
	leaves := arg(1, 1000000)
	reps := arg(2, 3)
	for r := int64(0); r < reps; r++ {
		start := time.Now()
		out := make(chan int64, 1)
		go node(out, 0, leaves)
		sum := <-out
		took := time.Since(start).Seconds()
		if sum != leaves*(leaves-1)/2 {
			fmt.Fprintf(os.Stderr, "skynet: wrong sum %d\n", sum)
			os.Exit(1)
		}
		fmt.Printf("skynet go leaves=%d rep=%d seconds=%.6f sum=%d\n", leaves, r, took, sum)
	}
}
