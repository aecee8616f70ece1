// Reads traceparent values, one a line (from the file named, else standard input), and prints what OpenTelemetry's W3C Trace
// Context propagator makes of each: "<trace id> <span id> <flags>", or "invalid".
package main

import (
	"bufio"
	"context"
	"fmt"
	"net/http"
	"os"

	"go.opentelemetry.io/otel/propagation"
	"go.opentelemetry.io/otel/trace"
)

func main() {
	propagator := propagation.TraceContext{}
	input := os.Stdin
	if len(os.Args) > 1 {
		f, err := os.Open(os.Args[1])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		defer f.Close()
		input = f
	}
	in := bufio.NewScanner(input)
	for in.Scan() {
		carrier := propagation.HeaderCarrier(http.Header{})
		carrier.Set("traceparent", in.Text())
		sc := trace.SpanContextFromContext(propagator.Extract(context.Background(), carrier))
		if !sc.IsValid() {
			fmt.Println("invalid")
			continue
		}
		fmt.Printf("%s %s %s\n", sc.TraceID(), sc.SpanID(), sc.TraceFlags())
	}
}
