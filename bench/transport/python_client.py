"""Calls korvel --serve over one kept-alive connection of Python's
http.client, as a script of a user would: one call for each line on the
standard input ("<command> <JSON arguments>"), answered with one line on the
standard output: "<milliseconds> <bytes of the body> <status> <minor page
faults of this client during the call>".

Usage: python_client.py PORT TOKEN
"""
import http.client
import resource
import sys
import time


def main():
    port, token = int(sys.argv[1]), sys.argv[2]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    for line in sys.stdin:
        command, _, args = line.rstrip("\n").partition(" ")
        if not command:
            break
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter()
        conn.request("POST", "/ipc/" + command, args.encode(), headers)
        reply = conn.getresponse()
        body = reply.read()
        ms = (time.perf_counter() - t0) * 1000
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
        sys.stdout.write("%.3f %d %d %d\n" % (ms, len(body), reply.status, faults))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
