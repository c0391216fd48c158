#!/usr/bin/env python3
"""Generates both sides of the core API's value types from orvane_api.idl.

Usage: gen_api.py <idl> <core-types|core-ffi|core-checksums|platform> <output directory>

core-types: core/base/api_types.{h,cpp}, core/base/orvane_error_case.h
core-ffi:   core/ffi/api_codec.{h,cpp}
core-checksums: core/shared/api_checksums.cpp
platform: platform/core_api/api_types.{h,cpp}, platform/core_api/api_checksums.h,
          platform/core_api/orvane_error_case.h
The output is rewritten only when it changes, so that a regeneration does not rebuild the world.
"""

import os
import re
import sys

PRIMITIVES = {
    "bool": ("bool", "bool"),
    "i32": ("std::int32_t", "std::int32_t"),
    "u32": ("std::uint32_t", "std::uint32_t"),
    "u64": ("std::uint64_t", "std::uint64_t"),
    "i64": ("std::int64_t", "std::int64_t"),
    "string": ("std::string", "std::string"),
    "bytes": ("std::vector<std::uint8_t>", "std::vector<std::uint8_t>"),
}


class Enum:
    def __init__(self, name, ns, variants):
        self.name, self.ns, self.variants = name, ns, variants


class Union:
    def __init__(self, name, ns, eq):
        self.name, self.ns, self.eq, self.variants = name, ns, eq, []


class Record:
    def __init__(self, name, ns, text):
        self.name, self.ns, self.text, self.fields = name, ns, text, []


class ErrorCases:
    def __init__(self, name, variants):
        self.name, self.variants = name, variants


class Op:
    def __init__(self, kind, obj, name, args, result, throws):
        self.kind, self.obj, self.name = kind, obj, name
        self.args, self.result, self.throws = args, result, throws


def fail(message):
    sys.stderr.write("gen_api: " + message + "\n")
    sys.exit(1)


def parse(path):
    enums, unions, records, ops, order = {}, {}, {}, [], []
    error = None
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            words = line.split()
            head = words[0]
            if line.startswith("  "):
                if current is None:
                    fail(f"line {number}: member outside a type")
                if isinstance(current, ErrorCases):
                    current.variants.extend(words)
                    continue
                if isinstance(current, Union):
                    fields = [tuple(w.split(":", 1)) for w in words[1:]]
                    current.variants.append((head, fields))
                else:
                    name, _, platform_name = head.partition(":")
                    current.fields.append((name, platform_name or camel(name), words[1]))
                continue
            current = None
            attrs = {w.split("=")[0]: w.split("=", 1)[-1] for w in words[2:] if not w.endswith(":")}
            if head == "enum":
                name = words[1]
                ns_part, _, variants = line.partition(":")
                ns = re.search(r"ns=(\w+)", ns_part).group(1)
                enums[name] = Enum(name, ns, variants.split())
                order.append(enums[name])
            elif head == "error":
                if error is not None:
                    fail(f"line {number}: a second error declaration")
                error = current = ErrorCases(words[1], [])
            elif head == "union":
                current = Union(words[1], attrs["ns"], "noeq" not in words)
                unions[words[1]] = current
                order.append(current)
            elif head == "record":
                current = Record(words[1], attrs["ns"], "text" in words)
                records[words[1]] = current
                order.append(current)
            elif head == "op":
                m = re.match(r"op (\w+) (\S+) (\w+) \((.*)\) -> (\S+)(.*)$", line)
                if not m:
                    fail(f"line {number}: malformed op")
                args = [tuple(a.strip().split(":", 1)) for a in m.group(4).split(",") if a.strip()]
                ops.append(Op(m.group(1), m.group(2), m.group(3), args, m.group(5),
                              "throws" in m.group(6)))
            else:
                fail(f"line {number}: unknown declaration {head}")
    if error is None:
        fail("no error declaration")
    return enums, unions, records, ops, order, error


def camel(snake):
    parts = snake.split("_")
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])


CXX_KEYWORDS = {"register", "default", "delete", "new", "class", "operator", "private", "public",
                "protected", "template", "this", "union", "static", "switch", "case"}


def lower_first(name):
    """Lower camel case for the platform side; C++ keywords get a trailing underscore."""
    lowered = name[:1].lower() + name[1:]
    return lowered + "_" if lowered in CXX_KEYWORDS else lowered


class Types:
    def __init__(self, enums, unions, records):
        self.enums, self.unions, self.records = enums, unions, records

    def ns_of(self, name):
        for table in (self.enums, self.unions, self.records):
            if name in table:
                return table[name].ns
        fail(f"unknown type {name}")

    def core(self, t):
        if t in PRIMITIVES:
            return PRIMITIVES[t][0]
        m = re.match(r"(opt|seq|object)<(.+)>$", t)
        if m:
            inner = m.group(2)
            if m.group(1) == "opt":
                return f"std::optional<{self.core(inner)}>"
            if m.group(1) == "seq":
                return f"std::vector<{self.core(inner)}>"
            return f"::orvane::ObjectRef<::orvane::step_up::{inner}>"
        return f"::orvane::{self.ns_of(t)}::{t}"

    def platform(self, t):
        if t in PRIMITIVES:
            return PRIMITIVES[t][1]
        m = re.match(r"(opt|seq|object)<(.+)>$", t)
        if m:
            inner = m.group(2)
            if m.group(1) == "opt":
                return f"std::optional<{self.platform(inner)}>"
            if m.group(1) == "seq":
                return f"std::vector<{self.platform(inner)}>"
            return f"std::shared_ptr<{inner}>"
        return t


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


BANNER = "// Generated from core/ffi/api/orvane_api.idl by gen_api.py; do not edit.\n"


def checksum(op):
    """A 16-bit digest of everything that makes up an operation's flat signature."""
    text = f"{op.kind} {op.obj} {op.name} ({', '.join(a + ':' + t for a, t in op.args)}) -> " \
           f"{op.result}{' throws' if op.throws else ''}"
    h = 0x811C9DC5
    for byte in text.encode("utf-8"):
        h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
    return (h ^ (h >> 16)) & 0xFFFF


def checksum_symbol(op):
    if op.kind == "func":
        return f"orvane_client_core_checksum_func_{op.name}"
    return f"orvane_client_core_checksum_{op.kind}_{op.obj}_{op.name}"


# ----------------------------------------------------------------------------------- core side

def core_types_header(types, order):
    out = [BANNER, "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n"
           "#include <string_view>\n#include <variant>\n#include <vector>\n\n"
           "#include \"core/base/object_ref.h\"\n\nnamespace orvane::step_up {\nclass TotpSetup;\n}\n\n"]
    for item in order:
        out.append(f"namespace orvane::{item.ns} {{\n\n")
        if isinstance(item, Enum):
            body = ", ".join(f"{v} = {i + 1}" for i, v in enumerate(item.variants))
            out.append(f"enum class {item.name} : std::int32_t {{ {body} }};\n")
            out.append(f"inline constexpr std::int32_t kVariantCount{item.name} = {len(item.variants)};\n")
            out.append(f"std::string_view variant_name({item.name} value);\n")
        elif isinstance(item, Union):
            out.append(f"struct {item.name} {{\n")
            for vname, fields in item.variants:
                members = "".join(f" {types.core(t)} {f};" for f, t in fields)
                eq = " bool operator==(const %s&) const = default;" % vname if item.eq else ""
                out.append(f"  struct {vname} {{{members}{eq} }};\n")
            alts = ", ".join(v for v, _ in item.variants)
            out.append(f"  std::variant<{alts}> value;\n")
            if item.eq:
                out.append(f"  bool operator==(const {item.name}&) const = default;\n")
            out.append("};\n")
        else:
            out.append(f"struct {item.name} {{\n")
            for name, _, t in item.fields:
                # Enum indexes start at 1, so a value-initialised enum would be no variant at all.
                init = f"{types.core(t)}::{types.enums[t].variants[0]}" if t in types.enums else ""
                out.append(f"  {types.core(t)} {name}{{{init}}};\n")
            out.append(f"  bool operator==(const {item.name}&) const = default;\n}};\n")
        out.append(f"\n}}  // namespace orvane::{item.ns}\n\n")
    return "".join(out)


def core_codec_header(types, order):
    out = [BANNER, "#pragma once\n\n#include \"core/base/api_types.h\"\n"
           "#include \"core/ffi/buffer_codec.h\"\n\nnamespace orvane::ffi {\n\n"]
    for item in order:
        q = types.core(item.name)
        out.append(f"template <>\nstruct Codec<{q}> {{\n"
                   f"  static void write(Writer& w, const {q}& v);\n"
                   f"  static LiftResult<{q}> read(Reader& r);\n}};\n\n")
    out.append("}  // namespace orvane::ffi\n")
    return "".join(out)


def core_read_fields(types, fields, target, indent):
    lines = []
    for i, (name, t) in enumerate(fields):
        lines.append(f"{indent}auto f{i} = Codec<{types.core(t)}>::read(r);\n"
                     f"{indent}if (!f{i}) return tl::unexpected(std::move(f{i}.error()));\n"
                     f"{indent}{target}.{name} = std::move(*f{i});\n")
    return "".join(lines)


def core_names_source(order):
    out = [BANNER, "#include \"core/base/api_types.h\"\n\nnamespace orvane {\n\n"]
    for item in order:
        if isinstance(item, Enum):
            out.append(f"std::string_view {item.ns}::variant_name({item.ns}::{item.name} value) {{\n"
                       f"  switch (value) {{\n")
            for v in item.variants:
                out.append(f"    case {item.ns}::{item.name}::{v}: return \"{v}\";\n")
            out.append("  }\n  return \"\";\n}\n\n")
    out.append("}  // namespace orvane\n")
    return "".join(out)


def core_codec_source(types, order):
    out = [BANNER, "#include \"core/ffi/api_codec.h\"\n\nnamespace orvane::ffi {\n\n"]
    for item in order:
        q = types.core(item.name)
        if isinstance(item, Enum):
            out.append(f"void Codec<{q}>::write(Writer& w, const {q}& v) {{ w.put_i32(static_cast<std::int32_t>(v)); }}\n\n"
                       f"LiftResult<{q}> Codec<{q}>::read(Reader& r) {{\n"
                       f"  auto index = r.get_i32();\n  if (!index) return tl::unexpected(std::move(index.error()));\n"
                       f"  if (*index < 1 || *index > {len(item.variants)}) return tl::unexpected(invalid_enum_value(\"{item.name}\", *index));\n"
                       f"  return static_cast<{q}>(*index);\n}}\n\n")
        elif isinstance(item, Union):
            out.append(f"void Codec<{q}>::write(Writer& w, const {q}& v) {{\n"
                       f"  w.put_i32(static_cast<std::int32_t>(v.value.index()) + 1);\n")
            for i, (vname, fields) in enumerate(item.variants):
                if fields:
                    out.append(f"  if (const auto* c = std::get_if<{i}>(&v.value)) {{\n")
                    for f, t in fields:
                        out.append(f"    Codec<{types.core(t)}>::write(w, c->{f});\n")
                    out.append("  }\n")
            out.append("}\n\n")
            out.append(f"LiftResult<{q}> Codec<{q}>::read(Reader& r) {{\n"
                       f"  auto index = r.get_i32();\n  if (!index) return tl::unexpected(std::move(index.error()));\n"
                       f"  switch (*index) {{\n")
            for i, (vname, fields) in enumerate(item.variants):
                out.append(f"    case {i + 1}: {{\n      {q}::{vname} c;\n")
                out.append(core_read_fields(types, fields, "c", "      "))
                out.append(f"      return {q}{{std::move(c)}};\n    }}\n")
            out.append(f"    default:\n      return tl::unexpected(invalid_enum_value(\"{item.name}\", *index));\n  }}\n}}\n\n")
        else:
            out.append(f"void Codec<{q}>::write(Writer& w, const {q}& v) {{\n")
            for name, _, t in item.fields:
                out.append(f"  Codec<{types.core(t)}>::write(w, v.{name});\n")
            out.append("}\n\n")
            out.append(f"LiftResult<{q}> Codec<{q}>::read(Reader& r) {{\n  {q} v;\n")
            out.append(core_read_fields(types, [(n, t) for n, _, t in item.fields], "v", "  "))
            out.append("  return v;\n}\n\n")
    out.append("}  // namespace orvane::ffi\n")
    return "".join(out)


def core_checksums(ops):
    source = [BANNER, "#include \"core/ffi/orvane_client_core.h\"\n\n"]
    for op in ops:
        sym = checksum_symbol(op)
        source.append(f"extern \"C\" ORVANE_CORE_EXPORT uint16_t {sym}(void) {{ return {checksum(op)}; }}\n")
    return "".join(source)


def error_cases_header(error, ns):
    """The error's cases, their count and their names; indexes from 1 are the wire index."""
    body = "".join(f"  {v},\n" if i else f"  {v} = 1,\n" for i, v in enumerate(error.variants))
    names = "".join(f"    \"{v}\",\n" for v in error.variants)
    return (BANNER + "#pragma once\n\n#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
            f"namespace {ns} {{\n\nenum class {error.name}Case : std::int32_t {{\n{body}}};\n\n"
            f"inline constexpr std::int32_t k{error.name}CaseCount = {len(error.variants)};\n\n"
            f"// The cases' names, by index - 1.\n"
            f"inline constexpr std::array<std::string_view, {len(error.variants)}> k{error.name}CaseNames{{{{\n"
            f"{names}}}}};\n\n}}  // namespace {ns}\n")


# ------------------------------------------------------------------------------- platform side

def platform_types_header(types, order):
    out = [BANNER, "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n#include <functional>\n"
           "#include <memory>\n#include <optional>\n#include <string>\n#include <variant>\n#include <vector>\n\n"
           "#include \"platform/core_api/buffer_codec.h\"\n\nnamespace orvane::core_api {\n\nclass TotpSetup;\n\n"]
    for item in order:
        if isinstance(item, Enum):
            body = ", ".join(lower_first(v) for v in item.variants)
            out.append(f"enum class {item.name} : std::int32_t {{ {body} }};\n\n")
        elif isinstance(item, Union):
            out.append(f"struct {item.name} {{\n")
            for vname, fields in item.variants:
                members = "".join(f" {types.platform(t)} {camel(f)};" for f, t in fields)
                eq = " bool operator==(const %s&) const = default;" % lower_first(vname) if item.eq else ""
                out.append(f"  struct {lower_first(vname)} {{{members}{eq} }};\n")
            alts = ", ".join(lower_first(v) for v, _ in item.variants)
            out.append(f"  std::variant<{alts}> value;\n")
            if item.eq:
                out.append(f"  bool operator==(const {item.name}&) const = default;\n")
            out.append("};\n\n")
        else:
            out.append(f"struct {item.name} {{\n")
            for _, pname, t in item.fields:
                out.append(f"  {types.platform(t)} {pname}{{}};\n")
            out.append(f"  bool operator==(const {item.name}&) const = default;\n")
            if item.text:
                out.append("  // The core's redacted text form of this record.\n"
                           "  std::string debugDescription() const;\n")
            out.append("};\n\n")
    for item in order:
        out.append(f"template <>\nstruct Codec<{item.name}> {{\n"
                   f"  static void write(std::vector<std::uint8_t>& out, const {item.name}& v);\n"
                   f"  static {item.name} read(Reader& r);\n}};\n\n")
    out.append("}  // namespace orvane::core_api\n\n")
    for item in order:
        if isinstance(item, Union) and not item.eq:
            continue
        out.append(f"template <>\nstruct std::hash<orvane::core_api::{item.name}> {{\n"
                   f"  std::size_t operator()(const orvane::core_api::{item.name}& v) const noexcept;\n}};\n\n")
    return "".join(out)


def platform_types_source(types, records_with_text, order):
    out = [BANNER, "#include \"platform/core_api/api_types.h\"\n\n"
           "#include \"platform/core_api/core_call.h\"\n#include \"platform/core_api/orvane_core.h\"\n\n"
           "namespace orvane::core_api {\n\n"]
    for item in order:
        n = item.name
        if isinstance(item, Enum):
            out.append(f"void Codec<{n}>::write(std::vector<std::uint8_t>& out, const {n}& v) {{\n"
                       f"  put_i32(out, static_cast<std::int32_t>(v) + 1);\n}}\n\n"
                       f"{n} Codec<{n}>::read(Reader& r) {{\n  const auto index = r.readInt<std::int32_t>();\n"
                       f"  if (index < 1 || index > {len(item.variants)}) throw CoreInternalError(CoreInternalError::Case::unexpectedEnumCase);\n"
                       f"  return static_cast<{n}>(index - 1);\n}}\n\n")
        elif isinstance(item, Union):
            out.append(f"void Codec<{n}>::write(std::vector<std::uint8_t>& out, const {n}& v) {{\n"
                       f"  put_i32(out, static_cast<std::int32_t>(v.value.index()) + 1);\n")
            for i, (vname, fields) in enumerate(item.variants):
                if fields:
                    out.append(f"  if (const auto* c = std::get_if<{i}>(&v.value)) {{\n")
                    for f, t in fields:
                        out.append(f"    Codec<{types.platform(t)}>::write(out, c->{camel(f)});\n")
                    out.append("  }\n")
            out.append("}\n\n")
            out.append(f"{n} Codec<{n}>::read(Reader& r) {{\n  switch (r.readInt<std::int32_t>()) {{\n")
            for i, (vname, fields) in enumerate(item.variants):
                out.append(f"    case {i + 1}: {{\n      {n}::{lower_first(vname)} c;\n")
                for f, t in fields:
                    out.append(f"      c.{camel(f)} = Codec<{types.platform(t)}>::read(r);\n")
                out.append(f"      return {n}{{std::move(c)}};\n    }}\n")
            out.append("    default:\n      throw CoreInternalError(CoreInternalError::Case::unexpectedEnumCase);\n  }\n}\n\n")
            if item.eq:
                out.append(f"}}  // namespace orvane::core_api\n\n"
                           f"std::size_t std::hash<orvane::core_api::{n}>::operator()(const orvane::core_api::{n}& v) const noexcept {{\n"
                           f"  std::size_t seed = v.value.index();\n")
                for i, (vname, fields) in enumerate(item.variants):
                    if fields:
                        out.append(f"  if (const auto* c = std::get_if<{i}>(&v.value)) {{\n")
                        for f, t in fields:
                            out.append(f"    orvane::core_api::hash_combine(seed, c->{camel(f)});\n")
                        out.append("  }\n")
                out.append("  return seed;\n}\n\nnamespace orvane::core_api {\n\n")
        else:
            out.append(f"void Codec<{n}>::write(std::vector<std::uint8_t>& out, const {n}& v) {{\n")
            for _, pname, t in item.fields:
                out.append(f"  Codec<{types.platform(t)}>::write(out, v.{pname});\n")
            out.append(f"}}\n\n{n} Codec<{n}>::read(Reader& r) {{\n  {n} v;\n")
            for _, pname, t in item.fields:
                out.append(f"  v.{pname} = Codec<{types.platform(t)}>::read(r);\n")
            out.append("  return v;\n}\n\n")
            if item.text:
                sym = f"orvane_client_core_fn_method_{n.lower()}_trait_debug"
                out.append(f"std::string {n}::debugDescription() const {{\n"
                           f"  return recordText(lowerValue(*this), &{sym});\n}}\n\n")
            out.append(f"}}  // namespace orvane::core_api\n\n"
                       f"std::size_t std::hash<orvane::core_api::{n}>::operator()(const orvane::core_api::{n}& v) const noexcept {{\n"
                       f"  std::size_t seed = 0;\n")
            for _, pname, _t in item.fields:
                out.append(f"  orvane::core_api::hash_combine(seed, v.{pname});\n")
            out.append("  return seed;\n}\n\nnamespace orvane::core_api {\n\n")
        if isinstance(item, Enum):
            out.append(f"}}  // namespace orvane::core_api\n\n"
                       f"std::size_t std::hash<orvane::core_api::{n}>::operator()(const orvane::core_api::{n}& v) const noexcept {{\n"
                       f"  return std::hash<std::int32_t>{{}}(static_cast<std::int32_t>(v));\n}}\n\n"
                       f"namespace orvane::core_api {{\n\n")
    out.append("}  // namespace orvane::core_api\n")
    return "".join(out)


def platform_checksums(ops):
    out = [BANNER, "#pragma once\n\n#include <array>\n#include <cstdint>\n\n"
           "#include \"platform/core_api/core_init.h\"\n\nextern \"C\" {\n"]
    for op in ops:
        out.append(f"std::uint16_t {checksum_symbol(op)}(void);\n")
    out.append("}\n\nnamespace orvane::core_api {\n\n"
               f"inline const std::array<ChecksumEntry, {len(ops)}> kApiChecksums{{{{\n")
    for op in ops:
        sym = checksum_symbol(op)
        out.append(f"    {{\"{sym}\", &{sym}, {checksum(op)}}},\n")
    out.append("}};\n\n}  // namespace orvane::core_api\n")
    return "".join(out)


def main():
    if len(sys.argv) != 4:
        fail("usage: gen_api.py <idl> <core-types|core-ffi|core-checksums|platform> <output directory>")
    idl, side, outdir = sys.argv[1:]
    enums, unions, records, ops, order, error = parse(idl)
    types = Types(enums, unions, records)
    if side == "core-types":
        write_if_changed(f"{outdir}/core/base/api_types.h", core_types_header(types, order))
        write_if_changed(f"{outdir}/core/base/api_types.cpp", core_names_source(order))
        write_if_changed(f"{outdir}/core/base/orvane_error_case.h", error_cases_header(error, "orvane"))
    elif side == "core-ffi":
        write_if_changed(f"{outdir}/core/ffi/api_codec.h", core_codec_header(types, order))
        write_if_changed(f"{outdir}/core/ffi/api_codec.cpp", core_codec_source(types, order))
    elif side == "core-checksums":
        write_if_changed(f"{outdir}/core/shared/api_checksums.cpp", core_checksums(ops))
    elif side == "platform":
        text = [r for r in records.values() if r.text]
        write_if_changed(f"{outdir}/platform/core_api/api_types.h", platform_types_header(types, order))
        write_if_changed(f"{outdir}/platform/core_api/api_types.cpp",
                         platform_types_source(types, text, order))
        write_if_changed(f"{outdir}/platform/core_api/api_checksums.h", platform_checksums(ops))
        write_if_changed(f"{outdir}/platform/core_api/orvane_error_case.h",
                         error_cases_header(error, "orvane::core_api"))
    else:
        fail("unknown side")


if __name__ == "__main__":
    main()
