#!/usr/bin/env python3
"""config/farlo.schema.json accepts every shipped configuration and reports the mistakes that
farlo itself passes over in silence.

The validator here covers only the keywords the schema uses, so that the test needs nothing beyond
Python's standard library; a keyword it does not know fails the test rather than being skipped.

    schema_test.py SOURCE_DIR
"""

import json
import pathlib
import re
import sys
import unittest

SOURCE_DIR = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else ".")
SCHEMA = json.loads((SOURCE_DIR / "config" / "farlo.schema.json").read_text())

ANNOTATIONS = {"$schema", "title", "description"}


def resolve(pointer):
    node = SCHEMA
    for part in pointer.lstrip("#").strip("/").split("/"):
        if part:
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def type_matches(value, name):
    # JSON integers are written without a fraction or exponent, which the parser turns into int;
    # farlo reads 1.0 as a value of the wrong type, and so does this check.
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    return {
        "object": lambda: isinstance(value, dict),
        "array": lambda: isinstance(value, list),
        "string": lambda: isinstance(value, str),
        "null": lambda: value is None,
        "boolean": lambda: isinstance(value, bool),
        "number": lambda: isinstance(value, (int, float)) and not isinstance(value, bool),
    }[name]()


def errors(value, schema, where="$"):
    """The list of reasons why value does not match schema (empty when it does)."""
    found = []
    unknown = set(schema) - ANNOTATIONS - {
        "$ref", "$defs", "type", "enum", "minimum", "maximum", "pattern", "maxItems", "items",
        "properties", "patternProperties", "additionalProperties"}
    if unknown:
        raise AssertionError(f"the test's validator does not know {sorted(unknown)}")
    if "$ref" in schema:
        found += errors(value, resolve(schema["$ref"]), where)
    if "type" in schema:
        names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(type_matches(value, name) for name in names):
            return found + [f"{where}: {json.dumps(value)} is not of type {'/'.join(names)}"]
    if "enum" in schema and value not in schema["enum"]:
        found.append(f"{where}: {json.dumps(value)} is not one of {schema['enum']}")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if "minimum" in schema and value < schema["minimum"]:
            found.append(f"{where}: {value} is below {schema['minimum']}")
        if "maximum" in schema and value > schema["maximum"]:
            found.append(f"{where}: {value} is above {schema['maximum']}")
    if isinstance(value, str) and "pattern" in schema and not re.search(schema["pattern"], value):
        found.append(f"{where}: {json.dumps(value)} does not match {schema['pattern']}")
    if isinstance(value, list):
        if "maxItems" in schema and len(value) > schema["maxItems"]:
            found.append(f"{where}: {len(value)} items, more than {schema['maxItems']}")
        for i, item in enumerate(value):
            if "items" in schema:
                found += errors(item, schema["items"], f"{where}[{i}]")
    if isinstance(value, dict):
        for name, member in value.items():
            matched = False
            if name in schema.get("properties", {}):
                matched = True
                found += errors(member, schema["properties"][name], f"{where}.{name}")
            for pattern, subschema in schema.get("patternProperties", {}).items():
                if re.search(pattern, name):
                    matched = True
                    found += errors(member, subschema, f"{where}.{name}")
            if not matched and schema.get("additionalProperties", True) is False:
                found.append(f"{where}: member {name!r} is not one farlo reads")
    return found


def endpoint(**changes):
    base = {"type": "tcp", "localIp": "127.0.0.1", "localPort": 18443, "endpointIp": "10.0.0.1",
            "endpointPort": 443, "paths": [{"inIp": "10.0.0.2", "inPort": 7000, "outIp": "10.0.0.3"}]}
    base.update(changes)
    return {"clientId": 7, "endpoints": [base]}


def node(**changes):
    base = {"inIp": "10.0.0.2", "inPort": 7000, "outIp": "10.0.0.3"}
    base.update(changes)
    return endpoint(paths=[base])


class Schema(unittest.TestCase):
    def test_every_shipped_configuration_is_valid(self):
        shipped = [SOURCE_DIR / "config" / "farlo.json"] + sorted((SOURCE_DIR / "config" / "examples").glob("*.json"))
        self.assertGreater(len(shipped), 1)
        for path in shipped:
            with self.subTest(path.name):
                self.assertEqual(errors(json.loads(path.read_text()), SCHEMA), [])

    def test_what_farlo_reads_is_valid(self):
        cases = {
            "member names in another letter case": {"CLIENTID": 1, "Endpoints": [{"TYPE": "udp", "localport": 53}]},
            "null endpoints": {"endpoints": None},
            "null paths": endpoint(paths=None),
            "the editor's $schema member": {"$schema": "farlo.schema.json", "endpoints": []},
            "the largest clientId": {"clientId": 4294967295},
            "an empty localIp": endpoint(localIp=""),
            "IPv6 without a path": endpoint(localIp="::1", endpointIp="::1", paths=[]),
            "an IPv4-mapped node address and leading zeros": node(inIp="::ffff:10.0.0.1", outIp="010.000.000.001"),
            "18 nodes": endpoint(paths=[{"inIp": "10.0.0.2", "inPort": 1, "outIp": "10.0.0.3"}] * 18),
        }
        for name, document in cases.items():
            with self.subTest(name):
                self.assertEqual(errors(document, SCHEMA), [])

    def test_mistakes_that_farlo_passes_over_are_reported(self):
        cases = {
            "clientId as a string": {"clientId": "7"},
            "a negative clientId": {"clientId": -1},
            "clientId beyond 32 bits": {"clientId": 4294967296},
            "a port with a fraction": endpoint(localPort=18443.0),
            "a port as a string": endpoint(endpointPort="443"),
            "a port beyond 65535": endpoint(localPort=65536),
            "a type in upper case": endpoint(type="TCP"),
            "a host name": endpoint(endpointIp="example.net"),
            "a zone suffix": endpoint(localIp="fe80::1%en0"),
            "a misspelt member": endpoint(locaPort=1),
            "an endpoint that is not an object": {"endpoints": [1]},
            "endpoints as an object": {"endpoints": {"type": "tcp"}},
            "19 nodes": endpoint(paths=[{"inIp": "10.0.0.2", "inPort": 1, "outIp": "10.0.0.3"}] * 19),
            "an IPv6 node address": node(inIp="::1"),
            "a node octet above 255": node(outIp="10.0.0.256"),
            "inPort as a boolean": node(inPort=True),
            "null for a string": endpoint(localIp=None),
        }
        for name, document in cases.items():
            with self.subTest(name):
                self.assertNotEqual(errors(document, SCHEMA), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
