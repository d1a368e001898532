"""Plays a file into /dev/dsp and records /dev/adsp (the two ends of the
sound loop) at unsigned 8-bit, mono, 16000 Hz; writes the recording, one
second longer than the file, to the second path.

usage: oss_loop.py PATTERN RECORDING
"""
import fcntl
import os
import struct
import sys
import time

SNDCTL_DSP_SYNC = 0x5001
SNDCTL_DSP_SPEED = 0xC0045002
SNDCTL_DSP_SETFMT = 0xC0045005
SNDCTL_DSP_CHANNELS = 0xC0045006
AFMT_U8 = 8
RATE = 16000


def setup(fd, name):
    for request, value, what in ((SNDCTL_DSP_SETFMT, AFMT_U8, "format"),
                                 (SNDCTL_DSP_CHANNELS, 1, "channels"),
                                 (SNDCTL_DSP_SPEED, RATE, "rate")):
        got = struct.unpack("i", fcntl.ioctl(fd, request, struct.pack("i", value)))[0]
        if got != value:
            sys.exit(f"oss_loop: {name}: {what} {value} not granted (got {got})")


def main():
    pattern = open(sys.argv[1], "rb").read()
    # Both ends get their parameters before either moves data: once one end
    # of snd-aloop runs, the other must match its buffer layout, which the
    # OSS layer's own choice may not (EINVAL).
    rec = os.open("/dev/adsp", os.O_RDONLY)
    setup(rec, "/dev/adsp")
    play = os.open("/dev/dsp", os.O_WRONLY)
    setup(play, "/dev/dsp")
    child = os.fork()
    if child == 0:
        os.close(rec)
        time.sleep(0.2)
        os.write(play, pattern)
        fcntl.ioctl(play, SNDCTL_DSP_SYNC)
        os._exit(0)
    os.close(play)
    want = len(pattern) + RATE
    data = bytearray()
    while len(data) < want:
        chunk = os.read(rec, min(4096, want - len(data)))
        if not chunk:
            break
        data += chunk
    _, status = os.waitpid(child, 0)
    open(sys.argv[2], "wb").write(data)
    if status != 0:
        sys.exit(f"oss_loop: the player failed (wait status {status})")


main()
