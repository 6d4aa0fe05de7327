#!/usr/bin/env python3
"""contrib/route_header_decode.py against the fixed vectors kept beside it and against the headers
a receiver must refuse. That farlo itself sends these bytes is checked by route_header_test.cpp.

    route_header_decode_test.py SOURCE_DIR
"""

import json
import pathlib
import subprocess
import sys
import unittest

SOURCE_DIR = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else ".")
sys.path.insert(0, str(SOURCE_DIR / "contrib"))
import route_header_decode as decoder  # noqa: E402

VECTORS = json.loads((SOURCE_DIR / "contrib" / "route_header_vectors.json").read_text())["vectors"]
ONE_NODE = bytes.fromhex("18 00 01 00 07 00 00 00 01 00 00 0a bb 01 02 01 a8 c0 bc 02 09 00 10 ac")


def expected_fields(vector):
    configuration = vector["configuration"]
    endpoint = configuration["endpoints"][0]
    return {"clientId": configuration["clientId"], "endpointIp": endpoint["endpointIp"],
            "endpointPort": endpoint["endpointPort"] & 0xFFFF, "paths": endpoint["paths"]}


def one_byte_at_a_time(data):
    position = [0]

    def receive(count):
        chunk = data[position[0]:position[0] + min(count, 1)]
        position[0] += len(chunk)
        return chunk
    return receive


class Vectors(unittest.TestCase):
    def test_the_vectors_cover_no_path_one_node_and_the_longest_path(self):
        counts = sorted(len(v["configuration"]["endpoints"][0]["paths"]) for v in VECTORS)
        self.assertEqual([counts[0], counts[1], counts[-1]], [0, 1, decoder.MAX_NODES])

    def test_each_header_decodes_to_its_configuration_and_is_encoded_back(self):
        for vector in VECTORS:
            with self.subTest(vector["name"]):
                header = bytes.fromhex(vector["header"])
                fields = expected_fields(vector)
                nodes = [(n["inIp"], n["inPort"], n["outIp"]) for n in fields["paths"]]
                self.assertEqual(decoder.encode(fields["clientId"], fields["endpointIp"],
                                                fields["endpointPort"], nodes), header)
                if not nodes:
                    self.assertEqual(header, b"")
                    continue
                self.assertEqual(len(header), 14 + 10 * len(nodes))
                self.assertEqual(decoder.parse(header).as_dict(), fields)
                # In a stream the header may come a byte at a time; what follows is not read.
                self.assertEqual(decoder.read_stream_header(one_byte_at_a_time(header + b"payload")).as_dict(), fields)
                parsed, payload = decoder.split_datagram(header + b"payload")
                self.assertEqual((parsed.as_dict(), payload), (fields, b"payload"))

    def test_the_command_line_decodes_a_stream_and_a_datagram(self):
        script = SOURCE_DIR / "contrib" / "route_header_decode.py"
        for mode in ([], ["--udp"]):
            with self.subTest(mode=mode):
                run = subprocess.run([sys.executable, str(script), "--hex", *mode],
                                     input=(ONE_NODE + b"hello").hex().encode(), capture_output=True, timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                result = json.loads(run.stdout)
                self.assertEqual((result["endpointPort"], result["bytesAfterHeader"]), (443, 5))
        run = subprocess.run([sys.executable, str(script), "--hex"], input=b"1900", capture_output=True, timeout=30)
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        self.assertIn(b"refused: header length 25", run.stderr)


class Refusals(unittest.TestCase):
    def test_a_header_that_a_receiver_must_refuse(self):
        nineteen = (14 + 10 * 19).to_bytes(2, "little") + bytes([19, 0]) + bytes(10 + 10 * 19)
        cases = {
            "a length below the fixed part": bytes([13, 0]) + ONE_NODE[2:13],
            "a length that is not 14 + 10 x n": bytes([25, 0]) + ONE_NODE[2:] + b"x",
            "19 nodes": nineteen,
            "a node count that differs from the length": ONE_NODE[:2] + bytes([2]) + ONE_NODE[3:],
            "a non-zero reserved byte": ONE_NODE[:3] + bytes([1]) + ONE_NODE[4:],
        }
        for name, header in cases.items():
            with self.subTest(name):
                for read in (lambda: decoder.parse(header),
                             lambda: decoder.read_stream_header(one_byte_at_a_time(header)),
                             lambda: decoder.split_datagram(header)):
                    with self.assertRaises(decoder.HeaderError):
                        read()

    def test_a_bad_length_is_refused_before_the_rest_is_waited_for(self):
        asked = []

        def receive(count):
            asked.append(count)
            return b"\xff\xff"[:count]
        with self.assertRaises(decoder.HeaderError):
            decoder.read_stream_header(receive)
        self.assertEqual(sum(asked), 2)

    def test_a_header_cut_short(self):
        with self.assertRaisesRegex(decoder.HeaderError, "stream ended after 23 of 24 header bytes"):
            decoder.read_stream_header(one_byte_at_a_time(ONE_NODE[:-1]))
        with self.assertRaisesRegex(decoder.HeaderError, "the datagram has 23 bytes"):
            decoder.split_datagram(ONE_NODE[:-1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
