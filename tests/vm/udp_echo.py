"""A UDP echo pair for tests between network namespaces.

usage: udp_echo.py serve ADDR PORT READY   answers every datagram with its
                                          own bytes; touches READY once
                                          bound; ends 1.5 s after the last
                                          datagram (30 s if none comes) and
                                          prints "received N"
       udp_echo.py send ADDR PORT N        sends N numbered datagrams, 2 ms
                                          apart, waits 1.5 s for the last
                                          answers, prints "answered M"
"""
import socket
import sys
import time

IDLE = 1.5


def serve(addr, port, ready):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    open(ready, "w").close()
    s.settimeout(30.0)
    seen = set()
    try:
        while True:
            data, peer = s.recvfrom(2048)
            seen.add(data)
            s.sendto(data, peer)
            s.settimeout(IDLE)
    except socket.timeout:
        pass
    print("received", len(seen))


def send(addr, port, n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    answers = set()

    def collect():
        while True:
            try:
                answers.add(s.recv(2048))
            except BlockingIOError:
                return

    for i in range(n):
        s.sendto(b"datagram %06d" % i, (addr, port))
        time.sleep(0.002)
        collect()
    end = time.monotonic() + IDLE
    while time.monotonic() < end:
        time.sleep(0.05)
        collect()
    print("answered", len(answers))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "send":
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)
