#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (corpus/<target>/) and dictionaries (<target>.dict).

The seeds are small meaningful inputs: real server frames of each type, modem-control lines of
every word, configuration and command lines of each option type, address texts, hosts lines
and store replies. Run it again after changing it; it rewrites only its own files, and leaves
the inputs that a long run (scripts/fuzz.sh --long) merged into the corpora where they are.
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = struct.pack("<I", 0x43215678)


def frame(ftype, seq=0, body=b"", fid=301, version=2, auth=bytes(16)):
    return MAGIC + struct.pack("<IHHI", fid, ftype, version, seq) + auth + body


def imei_frame(imei):
    head = MAGIC + struct.pack("<IHH", 301, 43, 2)
    field = imei.ljust(20, b"\0")[:20]
    return head + field + bytes(8)


def limit_frame(first, second):
    head = MAGIC + struct.pack("<IHH", 301, 44, 2)
    return head + struct.pack("<ii", first, second) + bytes(12)


SERVER_FRAME_BODIES = {
    "t000-sim-data": frame(0, 1, bytes.fromhex("a0a40000023f00")),
    "t000-sim-data-ff10": frame(0, 2, bytes.fromhex("ff1000aabb9000")),
    "t000-sim-data-empty": frame(0, 3),
    "t000-sim-data-long": frame(0, 4, bytes(range(256)) * 4),
    "t001-keepalive": frame(1, 301),
    "t003-startup": frame(3, 301),
    "t010-sim-change": frame(10, 301),
    "t011-sim-power-off": frame(11, 301),
    "t020-idle": frame(20, 301),
    "t021-busy": frame(21, 301),
    "t030-logout": frame(30, 301),
    "t031-login": frame(31, 301),
    "t040-module-reboot": frame(40, 301),
    "t041-module-expiry": frame(41, 301),
    "t042-imei-reset": frame(42, 301),
    "t043-set-imei": imei_frame(b"356938035643809"),
    "t043-set-imei-short": imei_frame(b"12345"),
    "t044-call-limit": limit_frame(600, 3600),
    "t044-call-limit-negative": limit_frame(-1, -2147483648),
    "t050-sim-reset": frame(50, 301),
    "t060-machine-reboot": frame(60, 301),
    "t061-module-hard-reboot": frame(61, 301),
    "t070-call-time": frame(70, 301, struct.pack("<I", 125)),
    "t090-nobnd": frame(90, 301),
    "t100-network-check": frame(100, 301, b"probe"),
    "t100-network-check-short": MAGIC + struct.pack("<IH", 301, 100),
    "magic-only": MAGIC,
    "bad-magic": b"\x78\x56\x21\x44" + frame(1)[4:],
}

# The socket target's two control bytes: channels (0 serial, 1 datagram, 2 unresolved, 3 both),
# sender (0 server, 1 another address, 2 another port), strict mode, module down, port change,
# full queue; then the milliseconds the clock runs afterwards.
CH_SERIAL, CH_DATAGRAM, CH_UNRESOLVED, CH_BOTH = 0, 1, 2, 3
FROM_SERVER, FROM_OTHER_ADDRESS, FROM_OTHER_PORT = 0, 1 << 2, 2 << 2
STRICT, DOWN, PORT_CHANGE, FULL_QUEUE = 0x10, 0x20, 0x40, 0x80


def control(flags=CH_BOTH, ms=25):
    return bytes([flags, ms])


def signed(ftype, seq, body=b"", fid=301):
    # A frame signed as the channel itself would sign it: the digest of the key, the seq in signed
    # decimal and the id in hexadecimal (key "fuzz-key", KIV_ID 3, so id 301 is channel 1).
    import hashlib
    text = b"fuzz-key" + str(struct.unpack("<i", struct.pack("<I", seq))[0]).encode() + b"%x" % fid
    return frame(ftype, seq, body, fid=fid, auth=hashlib.md5(text).digest())


SERVER_FRAMES = {"both-" + name: control() + data for name, data in SERVER_FRAME_BODIES.items()}
SERVER_FRAMES.update({
    "serial-full-queue-sim": control(CH_SERIAL | FULL_QUEUE) + frame(0, 9, b"\xa0" * 40),
    "serial-down-keepalive": control(CH_SERIAL | DOWN) + frame(1, 301),
    "datagram-port-change-sim": control(CH_DATAGRAM | PORT_CHANGE) + frame(0, 10, b"\x90\x00"),
    "datagram-repeats-pending": control(CH_DATAGRAM, 5) + frame(10, 301),
    "unresolved-sim": control(CH_UNRESOLVED) + frame(0, 11, b"\x90\x00"),
    "other-address-reboot": control(CH_BOTH | FROM_OTHER_ADDRESS) + frame(60, 301),
    "other-port-default": control(CH_BOTH | FROM_OTHER_PORT) + frame(40, 301),
    "other-port-strict": control(CH_BOTH | FROM_OTHER_PORT | STRICT) + frame(40, 301),
    "strict-signed-sim": control(CH_SERIAL | STRICT) + signed(0, 12, b"\x90\x00"),
    "strict-signed-reboot": control(CH_SERIAL | STRICT) + signed(40, 301),
    "strict-unsigned": control(CH_SERIAL | STRICT) + frame(0, 13, b"\x90\x00"),
    "strict-set-imei": control(CH_BOTH | STRICT) + imei_frame(b"356938035643809"),
    "strict-call-limit": control(CH_BOTH | STRICT) + limit_frame(600, 3600),
    "over-1024": control(CH_DATAGRAM) + frame(0, 14, bytes(range(256)) * 5),
    "short": control(CH_SERIAL) + MAGIC[:3],
})

MODEM_LINES = {
    "simdata": b'+SIMDATA: "a0a40000023f00"\n',
    "simdata-lower": b'+simdata: "9000"\n',
    "simdata-odd": b'+SIMDATA: "abc"\n',
    "simdata-no-quote": b"+SIMDATA: a0a4\n",
    "simdata-long": b'+SIMDATA: "' + b"ab" * 300 + b'"\n',
    "simreset": b"+SIMRESET\n",
    "mbusy": b"MBUSY\n",
    "midle": b"MIDLE\n",
    "mlogin": b"MLOGIN\n",
    "mlogout": b"MLOGOUT\n",
    "mdown": b"MDOWN\n",
    "mup": b"MUP\n",
    "mcue": b"MCUE\n",
    "mcud": b"MCUD\n",
    "gexp": b"GEXP125\n",
    "gexp-blank": b"GEXP\n",
    "regstart": b"REGSTART\n",
    "several": b"  MIDLE  \r\nMLOGIN\nGEXP 60\n+SIMRESET",
    "overlong": b"M" * 600 + b"\nMUP\n",
}

# The serial target's events: an event byte, and for data and time a length byte (for data,
# that many bytes follow; for time, it counts quarter seconds).
EV_DATA, EV_READ_ERROR, EV_EOF, EV_POLLERR, EV_POLLERR_DATA, EV_MISSING, EV_BACK, EV_TIME = range(8)


def data(chunk):
    return bytes([EV_DATA, len(chunk)]) + chunk


def wait(quarters):
    return bytes([EV_TIME, quarters])


SERIAL_CHUNKS = {
    "rst": data(b"RST"),
    "rst-nul": data(b"RST\0"),
    "rst-more": data(b"RSTX"),
    "atr": data(bytes.fromhex("3b9f95801fc78031e073fe211b63e208")),
    "apdu": data(bytes.fromhex("a0a40000023f00")),
    "ff10": data(bytes.fromhex("ff10aabb")),
    "flush-size": data(bytes(range(255))) + data(b"\x01\x02"),
    "read-error-reopen": data(b"\xa0") + bytes([EV_READ_ERROR]) + wait(6) + data(b"\x90\x00"),
    "eof-reopen": bytes([EV_EOF]) + wait(5),
    "pollerr": bytes([EV_POLLERR]) + wait(5),
    "pollerr-with-data": bytes([EV_POLLERR_DATA, 2]) + b"\x90\x00",
    "missing-back-off": bytes([EV_MISSING, EV_READ_ERROR]) + wait(255) + bytes([EV_BACK]) + wait(8),
    "quick-failures": bytes([EV_EOF]) + wait(5) + bytes([EV_EOF]) + wait(9) + bytes([EV_EOF])
                      + wait(17) + bytes([EV_EOF]) + wait(255) + wait(255),
    "stays-up": bytes([EV_EOF]) + wait(5) + wait(8) + bytes([EV_EOF]) + wait(5),
}

CONFIG_FILES = {
    "every-type": b"flag\nname=kiv\ncount=0x10\nconfig=/etc/kiv_module.conf\nverbose\n"
                  b"ports=1, 2,3\nhosts=a,b,,c\nodd=x\ntimeout=30\n",
    "padded": b"   timeout = 30   \n\t# timeout=5\n\nname  =  spaced value \n",
    "unknown": b"timeout=1\nfoo=1\nbar\n=\n==\n",
    "bad-int": b"count=12abc\ncount=7\nports=1,x,3\nports=99999999999999999999\n",
    "flag-value": b"flag=yes\nverbose=3\nverbose\n",
    "first-wins": b"name=first\nname=second\n",
    "long-line": b"name=" + b"v" * 1100 + b"\ntimeout=5\n",
    "no-newline": b"timeout=9",
    "comment-hash": b"# only a comment\nname=a#b\n",
}

COMMAND_LINES = {
    "long-eq": b"--timeout=30",
    "long-next": b"--timeout\x0030",
    "short": b"-t\x0030",
    "short-attached": b"-t30",
    "missing": b"--timeout",
    "dash-value": b"--timeout\x00-5",
    "short-dash-value": b"-t\x00-5",
    "empty-value": b"--timeout=",
    "unknown": b"--time\x00-x\x0030",
    "operands": b"foo\x00--\x00-t\x0030",
    "repeat": b"--timeout=5\x00--timeout=7",
    "every-type": b"-f\x00--name=kiv\x00-c\x000x10\x00--config=a.conf\x00-vvv\x00"
                  b"--ports=1, 2,3\x00-p\x004\x00--hosts=a,b\x00--odd=x\x00-",
    "flag-arg": b"--flag=1\x00-fv\x00-fn\x00x",
    "bad-list": b"--ports=1,,2\x00--ports=123456789012345678901",
    "newlines": b"--timeout\n30\nfoo\n",
}

ADDRESSES = {
    "plain": b"192.0.2.1",
    "port": b"192.0.2.1:5000",
    "zero-port": b"10.0.0.1:0",
    "max": b"255.255.255.255:65535",
    "octet-over": b"256.1.1.1",
    "port-over": b"1.2.3.4:65536",
    "short": b"1.2.3",
    "trailing": b"1.2.3.4x",
    "signs": b"+1.-0.2.3",
    "blanks": b" 1. 2. 3. 4",
    "port-blank": b"1.2.3.4: 80",
    "leading-zeros": b"010.001.000.009:080",
    "empty": b"",
}

HOSTS_FILES = {
    "default": b"127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n",
    "server": b"127.0.0.1 localhost\n192.0.2.7 kiv-server\n",
    "comment": b"# 192.0.2.8 kiv-server\n10.1.2.3\tkiv-server alias\n",
    "first-wins": b"192.0.2.1 kiv-server\n192.0.2.2 kiv-server\n",
    "long-address": b"a" * 60 + b" kiv-server\n",
    "long-line": b"192.0.2.9 " + b"n" * 200 + b" kiv-server\n192.0.2.10 kiv-server\n",
    "long-name": b"192.0.2.11 " + b"x" * 120 + b"\n",
    "ipv6": b"2001:db8::1 kiv-server\n",
    "no-newline": b"192.0.2.12 kiv-server",
    "server-port": b"192.0.2.13 kiv-server 5000\n",
    "server-hex-port": b"192.0.2.14 kiv-server 0x1f90\n",
    "server-port-over": b"192.0.2.15 kiv-server 70000\n",
    "late": b"# nothing yet\n127.0.0.2 other\n",
    "late-with-port": b"10.0.0.1 other kiv-late 9000\n",
    "colon-name": b"192.0.2.16 kiv-server:77\n",
}

# The settings target: TELPORT, KIV_SVR, KIV_ID, KIV_KEY, RMSIM, KIV_STRICT and the timeout,
# NUL-separated; a DEL byte alone leaves one unset.
UNSET = "\x7f"


def settings(*values):
    return "\0".join(values).encode("latin-1")


SETTINGS = {
    "serial-two": settings("2", "127.0.0.1", "3", "fuzz-key", "0", "0", "10"),
    "datagram-four": settings("4", "127.0.0.1:56011", "3", "fuzz-key", "2", "1", "5"),
    "localhost": settings("1", "localhost", "0x10", "k", "2", UNSET, UNSET),
    "default-count": settings(UNSET, "127.0.0.1", "7", "key", "2", UNSET, UNSET),
    "empty-count": settings("", "127.0.0.1", "7", "key"),
    "hundred": settings("100", "127.0.0.1", "1", "key", "2"),
    "too-many": settings("101", "127.0.0.1", "1", "key", "2"),
    "negative": settings("-1", "127.0.0.1", "1", "key"),
    "not-a-number": settings("4x", "127.0.0.1", "1", "key"),
    "hex-count": settings("0x3", "127.0.0.1", "1", "key", "2"),
    "no-server": settings("1", UNSET, "1", "key"),
    "empty-server": settings("1", "", "1", "key"),
    "no-key": settings("1", "127.0.0.1", "1", UNSET),
    "empty-key": settings("1", "127.0.0.1", "1", ""),
    "long-key": settings("1", "127.0.0.1", "1", "k" * 70, "2"),
    "unresolved": settings("2", "kiv-nowhere.invalid:56011", "1", "key", "2"),
    "strict-odd": settings("1", "127.0.0.1", "1", "key", "2", "yes"),
    "timeout-zero": settings("1", "127.0.0.1", "1", "key", "2", "0", "0"),
    "timeout-text": settings("1", "127.0.0.1", "1", "key", "2", "0", "abc"),
    "timeout-negative": settings("1", "127.0.0.1", "1", "key", "2", "0", "-5"),
    "port-over": settings("1", "127.0.0.1:70000", "1", "key", "2"),
    "kiv-id-large": settings("1", "127.0.0.1", "1316134911", "key", "2"),
}

# The monitor target: a byte choosing the poll (even) or the re-registration check (odd), then
# the store's reply, one per line.
MONITOR_REPLIES = {
    "login": b"0>LOGIN",
    "logout": b"0>LOGOUT",
    "empty-value": b"0>",
    "error": b"0!ERR",
    "garbage": b"0junk",
    "login-newline": b"0>LOGIN\r",
    "second-login": b"1>LOGIN",
    "second-other": b"1>SEARCHING",
    "sequence": b"0>LOGOUT\n1>LOGOUT\n0>LOGIN\n1>LOGIN",
    "nul": b"0>LOG\0IN",
    "long": b"0>" + b"L" * 600,
}

STORE_REPLIES = {
    "value": b">1.2.3.4:56011\n>KIV_SVR=1.2.3.4\n>TELPORT=4\n",
    "quoted": b'>"abc"\n>KIV_KEY="secret key"\n>RMSIM="2\n',
    "error": b"!ERR\n>A=1\n",
    "empty-value": b">\n>EMPTY=\n",
    "no-equals": b">x\n>A=1\n>broken\n>B=2\n",
    "stop": b">y\n>STOP=1\n>AFTER=2\n",
    "early-end": b">v\n!OK\n>LATE=1\n",
    "skipped": b"junk\n>A=1\n#comment\n",
    "long": b">" + b"v" * 600 + b"\n>LONG=" + b"w" * 600 + b"\n",
    "nul": b">a\0b\n>N=a\0b\n",
}

DICTS = {
    "server_datagram": [("magic", MAGIC), ("version", b"\x02\x00")]
    + [("type_%d" % t, struct.pack("<H", t))
       for t in (0, 1, 3, 10, 11, 20, 21, 30, 31, 40, 41, 42, 43, 44, 50, 60, 61, 70, 90, 100)]
    + [("ff10", b"\xff\x10"), ("int_min", struct.pack("<i", -2147483648))],
    "modem_datagram": [(w.lower().strip("+ ").replace(" ", "_").replace('"', "q").replace(":", ""), w.encode())
                       for w in ("+SIMDATA: \"", "+SIMDATA", "+SIMRESET", "MBUSY", "MIDLE", "MLOGIN",
                                 "MLOGOUT", "MDOWN", "MUP", "MCUE", "MCUD", "GEXP", "REGSTART")]
    + [("quote", b'"'), ("lf", b"\n"), ("crlf", b"\r\n"), ("hex", b"a0a4")],
    "serial_chunk": [("rst", b"RST"), ("nul", b"\0"), ("ff10", b"\xff\x10"),
                     ("eof", bytes([EV_EOF])), ("read_error", bytes([EV_READ_ERROR])),
                     ("pollerr", bytes([EV_POLLERR])), ("minute", wait(240))],
    "config_file": [("eq", b"="), ("hash", b"#"), ("lf", b"\n"), ("comma", b",")]
    + [(n, n.encode()) for n in ("flag", "name", "count", "config", "verbose", "ports", "hosts",
                                 "odd", "timeout")]
    + [("hexnum", b"0x"), ("blank", b" ")],
    "command_line": [("timeout_long", b"--timeout"), ("timeout_short", b"-t"), ("dashdash", b"--"),
                     ("nul", b"\0"), ("eq", b"="), ("comma", b",")]
    + [("opt_" + n, ("--" + n).encode()) for n in ("flag", "name", "count", "config", "verbose",
                                                    "ports", "hosts", "odd")],
    "sock_aton": [("dot", b"."), ("colon", b":"), ("octet", b"255"), ("port", b"65535")],
    "hosts_file": [("server", b"kiv-server"), ("tab", b"\t"), ("hash", b"#"), ("lf", b"\n"),
                   ("loopback", b"127.0.0.1")],
    "settings": [("nul", b"\0"), ("unset", b"\x7f"), ("loopback", b"127.0.0.1"),
                 ("port", b":56011"), ("hex", b"0x"), ("minus", b"-"), ("hundred", b"100")],
    "module_monitor": [("login", b">LOGIN"), ("value", b">"), ("err", b"!ERR"), ("lf", b"\n")],
    "store_reply": [("value", b">"), ("ok", b"!OK"), ("eq", b"="), ("quote", b'"'), ("lf", b"\n"),
                    ("stop", b"STOP=")],
}

CORPORA = {
    "server_datagram": SERVER_FRAMES,
    "modem_datagram": MODEM_LINES,
    "serial_chunk": SERIAL_CHUNKS,
    "config_file": CONFIG_FILES,
    "command_line": COMMAND_LINES,
    "sock_aton": ADDRESSES,
    "hosts_file": HOSTS_FILES,
    "store_reply": STORE_REPLIES,
    "settings": SETTINGS,
    "module_monitor": MONITOR_REPLIES,
}


def dict_escape(data):
    out = ""
    for b in data:
        c = chr(b)
        out += c if 0x20 <= b < 0x7F and c not in '"\\' else "\\x%02X" % b
    return out


def main():
    for target, seeds in CORPORA.items():
        d = os.path.join(HERE, "corpus", target)
        # Inputs that a long run merged in stay beside the seeds.
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    for target, tokens in DICTS.items():
        with open(os.path.join(HERE, target + ".dict"), "w") as f:
            f.write("# Tokens for the %s fuzz target (written by seeds.py).\n" % target)
            for name, data in tokens:
                f.write('%s="%s"\n' % (name, dict_escape(data)))


if __name__ == "__main__":
    main()
