#!/usr/bin/env python3
"""Reads the route header that farlo puts in front of traffic it forwards through relay nodes.

A reference for relay operators, Python 3 standard library only. farlo sends the header once at
the start of each TCP stream and in front of every UDP datagram, and only for endpoints with a
path of relay nodes. Its layout (integers little-endian):

    offset  size  content
    0       2     total header length, 14 + 10 * n
    2       1     n, the number of nodes (at most 18)
    3       1     reserved, 0
    4       4     clientId
    8       4     endpointIp: an IPv4 address as a 32-bit number (first dotted byte most
                  significant), so its bytes appear reversed: 10.0.0.1 is 01 00 00 0a
    12      2     the low 16 bits of endpointPort
    14+10i  4     inIp of node i (reversed like endpointIp)
    18+10i  2     inPort of node i
    20+10i  4     outIp of node i (reversed like endpointIp)

Usage:
    route_header_decode.py [--udp] [--hex] [FILE]      decode what FILE (or standard input) holds
    route_header_decode.py --listen [--udp] IP:PORT    receive one TCP stream (or one datagram)
                                                       there and decode its header

The result is one JSON object on standard output: the header's fields and the number of bytes
that followed it. A header that a receiver must refuse ends the program with status 1 and the
reason on standard error.
"""

import argparse
import io
import ipaddress
import json
import socket
import struct
import sys
from typing import Callable, NamedTuple

FIXED_LENGTH = 14
NODE_LENGTH = 10
MAX_NODES = 18


class HeaderError(ValueError):
    """A header that a receiver must refuse."""


class Node(NamedTuple):
    in_ip: str
    in_port: int
    out_ip: str


class RouteHeader(NamedTuple):
    client_id: int
    endpoint_ip: str
    endpoint_port: int
    nodes: list

    def as_dict(self):
        return {
            "clientId": self.client_id,
            "endpointIp": self.endpoint_ip,
            "endpointPort": self.endpoint_port,
            "paths": [{"inIp": n.in_ip, "inPort": n.in_port, "outIp": n.out_ip} for n in self.nodes],
        }


def _ipv4(data: bytes, offset: int) -> str:
    (number,) = struct.unpack_from("<I", data, offset)
    return str(ipaddress.IPv4Address(number))


def check_length(length: int) -> int:
    """The number of nodes a header of this total length holds; refuses any other length."""
    if length < FIXED_LENGTH or (length - FIXED_LENGTH) % NODE_LENGTH != 0:
        raise HeaderError(f"header length {length} is not 14 + 10 x n")
    nodes = (length - FIXED_LENGTH) // NODE_LENGTH
    if nodes > MAX_NODES:
        raise HeaderError(f"header length {length} means {nodes} nodes, more than {MAX_NODES}")
    return nodes


def parse(header: bytes) -> RouteHeader:
    """Decodes one whole header: exactly the bytes its length field counts."""
    if len(header) < 2:
        raise HeaderError(f"{len(header)} bytes hold no header length")
    (length,) = struct.unpack_from("<H", header, 0)
    nodes = check_length(length)
    if len(header) != length:
        raise HeaderError(f"header length {length}, but {len(header)} bytes given")
    if header[2] != nodes:
        raise HeaderError(f"node count {header[2]} does not match header length {length}")
    if header[3] != 0:
        raise HeaderError(f"reserved byte is {header[3]}, not 0")
    (client_id,) = struct.unpack_from("<I", header, 4)
    (endpoint_port,) = struct.unpack_from("<H", header, 12)
    path = []
    for i in range(nodes):
        at = FIXED_LENGTH + NODE_LENGTH * i
        (in_port,) = struct.unpack_from("<H", header, at + 4)
        path.append(Node(_ipv4(header, at), in_port, _ipv4(header, at + 6)))
    return RouteHeader(client_id, _ipv4(header, 8), endpoint_port, path)


def read_exactly(receive: Callable[[int], bytes], count: int, data: bytes = b"") -> bytes:
    """Collects data up to count bytes from receive (socket.recv, say): TCP may deliver them over
    several reads."""
    while len(data) < count:
        chunk = receive(count - len(data))
        if not chunk:
            raise HeaderError(f"stream ended after {len(data)} of {count} header bytes")
        data += chunk
    return data


def read_stream_header(receive: Callable[[int], bytes]) -> RouteHeader:
    """Reads the header at the start of a TCP stream and nothing after it.

    The length comes first and is checked before the rest is waited for, so a stream that does not
    begin with a header is refused without reading up to 64 KiB of it.
    """
    start = read_exactly(receive, 2)
    (length,) = struct.unpack("<H", start)
    check_length(length)
    return parse(read_exactly(receive, length, start))


def split_datagram(datagram: bytes) -> tuple:
    """A UDP datagram's header and the client's payload after it."""
    if len(datagram) < 2:
        raise HeaderError(f"datagram of {len(datagram)} bytes holds no header")
    (length,) = struct.unpack_from("<H", datagram, 0)
    check_length(length)
    if len(datagram) < length:
        raise HeaderError(f"header length {length}, but the datagram has {len(datagram)} bytes")
    return parse(datagram[:length]), datagram[length:]


def encode(client_id: int, endpoint_ip: str, endpoint_port: int, nodes) -> bytes:
    """The header farlo sends for this configuration; nodes are (inIp, inPort, outIp) triples.

    Without nodes farlo sends no header at all, hence the empty result.
    """
    if not nodes:
        return b""
    if len(nodes) > MAX_NODES:
        raise HeaderError(f"{len(nodes)} nodes, more than {MAX_NODES}")

    def ip(text):
        return struct.pack("<I", int(ipaddress.IPv4Address(text)))

    header = struct.pack("<HBBI", FIXED_LENGTH + NODE_LENGTH * len(nodes), len(nodes), 0, client_id)
    header += ip(endpoint_ip) + struct.pack("<H", endpoint_port & 0xFFFF)
    for in_ip, in_port, out_ip in nodes:
        header += ip(in_ip) + struct.pack("<H", in_port) + ip(out_ip)
    return header


def _address(text: str) -> tuple:
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def decode_bytes(data: bytes, udp: bool) -> tuple:
    """The header at the start of data and the number of bytes after it."""
    if udp:
        header, rest = split_datagram(data)
        return header, len(rest)
    stream = io.BytesIO(data)
    header = read_stream_header(stream.read)
    return header, len(data) - stream.tell()


def receive_and_decode(address: str, udp: bool) -> tuple:
    """Receives one datagram, or accepts one TCP stream and reads it to its end, at address."""
    host, port = _address(address)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    if udp:
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.bind((host, port))
            return decode_bytes(sock.recv(65535), udp=True)
    with socket.socket(family, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(1)
        connection, _ = listener.accept()
        with connection:
            header = read_stream_header(connection.recv)
            following = 0
            while chunk := connection.recv(65536):
                following += len(chunk)
            return header, following


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Decode farlo's route header.")
    parser.add_argument("--udp", action="store_true", help="the input is one datagram, not the start of a stream")
    parser.add_argument("--hex", action="store_true", help="the input is hexadecimal text")
    parser.add_argument("--listen", metavar="IP:PORT", help="receive the traffic there instead of reading a file")
    parser.add_argument("file", nargs="?", help="file to read; standard input when absent")
    args = parser.parse_args(argv)
    try:
        if args.listen:
            header, following = receive_and_decode(args.listen, args.udp)
        else:
            with open(args.file, "rb") if args.file else sys.stdin.buffer as source:
                data = source.read()
            if args.hex:
                data = bytes.fromhex(data.decode("ascii"))
            header, following = decode_bytes(data, args.udp)
    except HeaderError as error:
        print(f"refused: {error}", file=sys.stderr)
        return 1
    result = header.as_dict()
    result["bytesAfterHeader"] = following
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
