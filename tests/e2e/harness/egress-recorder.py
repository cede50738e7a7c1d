#!/usr/bin/python3
# Records every frame that reaches the far end of the namespace's veth pair
# (netns.sh), that is everything that tried to leave the namespace: one JSON
# line per frame on standard output, after a first line {"ready": true}.
#   {"kind": "ipv4", "proto": "udp", "src": ..., "dst": ..., "dport": 53, "dns": "host.example"}
#   {"kind": "arp", "dst": ...}   an address looked up on the pair's subnet
# Usage: egress-recorder.py INTERFACE
import json
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PROTOS = {1: "icmp", 6: "tcp", 17: "udp", 58: "icmpv6"}


def dns_name(payload):
    # The first question's name of a DNS query (no compression in queries).
    labels, at = [], 12
    while at < len(payload):
        n = payload[at]
        if n == 0 or n & 0xC0:
            break
        labels.append(payload[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels)


def transport(record, proto, segment):
    record["proto"] = PROTOS.get(proto, proto)
    if proto in (6, 17) and len(segment) >= 4:
        record["sport"], record["dport"] = struct.unpack("!HH", segment[:4])
        if proto == 17 and record["dport"] == 53:
            record["dns"] = dns_name(segment[8:])


def parse(frame):
    ethertype = struct.unpack("!H", frame[12:14])[0]
    body = frame[14:]
    if ethertype == 0x0806 and len(body) >= 28:
        return {"kind": "arp", "dst": socket.inet_ntoa(body[24:28])}
    if ethertype == 0x0800 and len(body) >= 20:
        header = (body[0] & 0x0F) * 4
        record = {"kind": "ipv4", "src": socket.inet_ntoa(body[12:16]), "dst": socket.inet_ntoa(body[16:20])}
        transport(record, body[9], body[header:])
        return record
    if ethertype == 0x86DD and len(body) >= 40:
        record = {
            "kind": "ipv6",
            "src": socket.inet_ntop(socket.AF_INET6, body[8:24]),
            "dst": socket.inet_ntop(socket.AF_INET6, body[24:40]),
        }
        transport(record, body[6], body[40:])
        return record
    return {"kind": "ethertype-%04x" % ethertype}


def main():
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((sys.argv[1], 0))
    print(json.dumps({"ready": True}), flush=True)
    while True:
        frame = sock.recv(65535)
        print(json.dumps(parse(frame)), flush=True)


if __name__ == "__main__":
    main()
