// The reference client of the WAN benchmark: Go's net/http with its defaults
// (HTTP/2 where offered, gzip asked for and decoded, SSL_CERT_FILE trusted),
// doing what the server does with the API.
//
//	wanref startup LIST_URL              the list, then all its details at once;
//	                                     prints the seconds it took
//	wanref pagination LIST_URL N SECONDS N loops of a list and its details at
//	                                     once, for SECONDS; prints the count and
//	                                     the p50 and p99 of one round, in seconds
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"sort"
	"strconv"
	"sync"
	"time"
)

type list struct {
	Count   int
	Results []struct{ Name, URL string }
}

type details struct {
	Name   string
	Weight int
	Height int
	Moves  []struct{ Move struct{ Name string } }
	Types  []struct{ Type struct{ Name string } }
}

func get(url string, v any) error {
	r, err := http.Get(url)
	if err != nil {
		return err
	}
	defer r.Body.Close()
	b, err := io.ReadAll(r.Body)
	if err != nil {
		return err
	}
	return json.Unmarshal(b, v)
}

// round fetches the list and all its details at once; the count of failures.
func round(url string) int {
	var l list
	if err := get(url, &l); err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	var wg sync.WaitGroup
	var mu sync.Mutex
	failed := 0
	for _, e := range l.Results {
		wg.Add(1)
		go func(u string) {
			defer wg.Done()
			var d details
			if err := get(u, &d); err != nil {
				mu.Lock()
				failed++
				mu.Unlock()
			}
		}(e.URL)
	}
	wg.Wait()
	return failed
}

func main() {
	switch os.Args[1] {
	case "startup":
		t0 := time.Now()
		f := round(os.Args[2])
		fmt.Printf("%.4f %d\n", time.Since(t0).Seconds(), f)
	case "pagination":
		n, _ := strconv.Atoi(os.Args[3])
		secs, _ := strconv.ParseFloat(os.Args[4], 64)
		end := time.Now().Add(time.Duration(secs * float64(time.Second)))
		var mu sync.Mutex
		var took []float64
		failed := 0
		var wg sync.WaitGroup
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for time.Now().Before(end) {
					t0 := time.Now()
					f := round(os.Args[2])
					d := time.Since(t0).Seconds()
					mu.Lock()
					took = append(took, d)
					failed += f
					mu.Unlock()
				}
			}()
		}
		wg.Wait()
		sort.Float64s(took)
		pct := func(p float64) float64 { return took[int(p*float64(len(took)-1))] }
		fmt.Printf("%d %.4f %.4f %d\n", len(took), pct(0.5), pct(0.99), failed)
	}
}
