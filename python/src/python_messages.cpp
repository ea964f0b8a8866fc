/*
 * Converts message structures between raw bytes, their JSON form and Python values, driven by the
 * member tables of MessageType instead of code per message. Going in, json_of_python turns a
 * Python value into a Json tree, and the protocol library writes that over zeros or over a given
 * structure. Going out, bytes pass through structure_json to dicts and lists, or through
 * structure_values straight to Python values. Refused input travels as an InputError with the
 * member's path, which refusing raises as a MessageError. The functions bound at the end look
 * their type up by name on each call.
 */
#include "python_messages.h"

#include "message_json.h"
#include "message_json_parser.h"
#include "text_json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace pelkqelta::python {

namespace py = pybind11;
using pelkqelta::protocol::InputError;
using pelkqelta::protocol::Json;
using pelkqelta::protocol::Member;
using pelkqelta::protocol::MemberKind;
using pelkqelta::protocol::MessageType;

namespace {

// Deeper than any message can be: a value nested further is refused before it is walked, so a
// hostile value cannot exhaust the stack.
constexpr int max_depth = 32;

// The root has the empty path, so a first-level member is plain "a" and one below it "a.b".
// container_json adds list positions itself, as in "a[3]".
std::string member_path(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
}

// The type's name with its article, for error texts: "an int", "a str". The first letter alone
// decides the article.
std::string python_type_name(py::handle value) {
    const std::string name = py::str(value.get_type().attr("__name__"));
    const bool vowel =
        !name.empty() && std::string_view("aeiouAEIOU").find(name[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + name;
}

// A float member's value in the JSON form: a number, or its 32 bits when it has no number form.
// NaN payloads are narrowed by hand, since a conversion by the processor may change them.
Json real_json(double value) {
    // Finite values stay doubles here; only infinities and NaNs go on to have a 32-bit pattern
    // built for them.
    if (std::isfinite(value)) return Json(value);
    uint64_t wide = 0;
    std::memcpy(&wide, &value, sizeof wide);
    // The sign moves from bit 63 to bit 31 and the exponent is set to all ones. For an infinity
    // this is already the whole result: minus infinity gives 0xff800000.
    uint32_t bits = static_cast<uint32_t>(wide >> 63) << 31 | 0x7f800000u;
    // A double has 52 mantissa bits and a float 23, so the upper 23 are kept. The usual quiet NaN
    // 0x7ff8000000000000 gives 0x400000 here and 0x7fc00000 in all.
    const auto mantissa = static_cast<uint32_t>((wide & 0xfffffffffffffull) >> 29);
    // A NaN whose payload sits only in the 29 dropped bits, such as 0x7ff0000000000001, would be
    // left with mantissa 0, which means infinity. Setting the top mantissa bit keeps it a NaN.
    if (std::isnan(value)) bits |= mantissa != 0 ? mantissa : 0x400000u;
    float narrow = 0;
    std::memcpy(&narrow, &bits, sizeof narrow);
    return pelkqelta::protocol::float_value(narrow);
}

// Tries the narrowest exact form first: signed 64 bits, then unsigned 64 bits, then a double.
// `value` must be a real Python int, which is why json_of_python passes other integral types
// through operator.index.
Json integer_json(py::handle value, const std::string& path) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) {
        // -1 is both a valid result and the error mark, so the pending Python error tells the two
        // apart.
        if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Numbers from 0 up are stored as unsigned and only negative ones as signed, so 5 has the
        // same Json type whichever branch of this function could have held it.
        return number >= 0 ? Json(static_cast<uint64_t>(number))
                           : Json(static_cast<int64_t>(number));
    }
    if (overflow > 0) {
        // Reached from 2^63 upward. Values up to 2^64 - 1 still fit exactly; 2^64 sets an error,
        // which is cleared before the double is tried.
        const unsigned long long large = PyLong_AsUnsignedLongLong(value.ptr());
        if (!PyErr_Occurred()) return Json(static_cast<uint64_t>(large));
        PyErr_Clear();
    }
    // Beyond 64 bits a whole number becomes a float, as a JSON parser reads such a literal.
    const double approximate = PyLong_AsDouble(value.ptr());
    // Fails for magnitudes beyond the largest double, about 1.8e308. The Python error is cleared
    // so that the caller gets an InputError with the member's path.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        const std::string digits = py::str(value);
        throw InputError(path, "a whole number of " + std::to_string(digits.size()) +
                                   " digits is out of range");
    }
    return Json(approximate);
}

Json text_json_of(py::handle value, const std::string& path) {
    // Surrogate escapes (U+DC80..U+DCFF, as os.fsdecode makes them) stand for single bytes;
    // any other surrogate has no bytes at all.
    PyObject* encoded = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape");
    if (encoded == nullptr) {
        PyErr_Clear();
        const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 code = PyUnicode_ReadChar(value.ptr(), i);
            if (code >= 0xD800 && code <= 0xDFFF) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(code));
                throw InputError(path, std::string("a lone surrogate (U+") + hex +
                                           ") has no UTF-8 form; give the text's bytes instead");
            }
        }
        throw InputError(path, "the text has no UTF-8 form");
    }
    const std::string data = py::reinterpret_steal<py::bytes>(encoded);
    if (pelkqelta::protocol::valid_utf8(data)) return Json(data);
    return Json{{"hex", py::bytes(data).attr("hex")().cast<std::string>()}};
}

Json json_of_python(py::handle value, const std::string& path, int depth);

Json container_json(py::handle value, const std::string& path, int depth) {
    // The outermost value has depth 0, so containers at depths 0 to 31 are accepted and one at 32
    // is refused. This also ends the walk of a list that contains itself.
    if (depth >= max_depth)
        throw InputError(path, "nested more than " + std::to_string(max_depth) + " levels deep");
    if (PyDict_Check(value.ptr())) {
        // A snapshot of the items, since converting a value runs Python code that may change
        // the dict.
        const auto items = py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
        if (!items) throw py::error_already_set();
        Json object = Json::object();
        // A dict's names are distinct, so each member is appended as it is: inserting it by
        // name would first search the members before it, and a dict of n members cost n^2.
        auto& members = object.get_ref<Json::object_t&>();
        for (const py::handle pair : items) {
            // Key and item are borrowed from the tuple, which `items` keeps alive even if
            // converting a value removes the entry from the dict.
            const py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
            const py::handle item = PyTuple_GET_ITEM(pair.ptr(), 1);
            if (!PyUnicode_Check(key.ptr()))
                throw InputError(path,
                                 "member names must be strings, not " + python_type_name(key));
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
            // A key with a lone surrogate ends here. The error carries the path of the dict, as
            // the key itself cannot be written into one.
            if (utf8 == nullptr) {
                PyErr_Clear();
                throw InputError(path, "a member name has no UTF-8 form");
            }
            // The length is passed along so that a name with a NUL character inside is kept whole
            // and not cut short at it.
            const std::string name(utf8, static_cast<std::size_t>(size));
            Json converted = json_of_python(item, member_path(path, name), depth + 1);
            members.Container::emplace_back(name, std::move(converted));
        }
        return object;
    }
    // A copy of the elements taken at the C level, so that neither an overridden __iter__ nor
    // a change while converting decides what is read.
    const auto elements = py::reinterpret_steal<py::object>(
        PyList_Check(value.ptr()) ? PyList_GetSlice(value.ptr(), 0, PY_SSIZE_T_MAX)
                                  : PyTuple_GetSlice(value.ptr(), 0, PY_SSIZE_T_MAX));
    if (!elements) throw py::error_already_set();
    Json array = Json::array();
    // The slice taken above is a list or a tuple, which is what the PySequence_Fast macros
    // require; they do no check of their own.
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(elements.ptr());
    for (Py_ssize_t i = 0; i < size; ++i)
        array.push_back(json_of_python(PySequence_Fast_GET_ITEM(elements.ptr(), i),
                                       path + "[" + std::to_string(i) + "]", depth + 1));
    return array;
}

// The JSON value a Python value stands for; the one reader then checks it against the member.
// Message objects give their members (_input_form), bytes are a text's bytes, and every kind of
// Python number (numpy's included) counts as a number.
Json json_of_python(py::handle value, const std::string& path, int depth) {
    PyObject* object = value.ptr();
    if (value.is_none()) return Json(nullptr);
    // Must come before the integer test, because Python's bool is a subclass of int and True would
    // otherwise become the number 1.
    if (PyBool_Check(object)) return Json(object == Py_True);
    if (PyLong_Check(object)) return integer_json(value, path);
    if (PyFloat_Check(object)) return real_json(PyFloat_AS_DOUBLE(object));
    if (PyUnicode_Check(object)) return text_json_of(value, path);
    if (PyBytes_Check(object) || PyByteArray_Check(object))
        return Json{{"hex", value.attr("hex")().cast<std::string>()}};
    if (PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object))
        return container_json(value, path, depth);
    // Tested after the built-in types, so plain values never pay for the import and the attribute
    // lookup.
    if (py::isinstance(value, py::module_::import("pelkqelta._message").attr("Message"))) {
        if (depth >= max_depth)
            throw InputError(path,
                             "nested more than " + std::to_string(max_depth) + " levels deep");
        // The result of _input_form is converted like any other value, one level deeper. Counting
        // that level stops a chain of objects that keep returning further Message objects, which
        // would not pass container_json's own check.
        return json_of_python(value.attr("_input_form")(), path, depth + 1);
    }
    // numpy is looked up among the loaded modules and not imported: if it is not loaded, the value
    // cannot be one of its booleans. They need this test because numpy's bool_ is neither a Python
    // bool nor a registered Integral.
    const py::dict loaded = py::module_::import("sys").attr("modules");
    if (loaded.contains("numpy") && py::isinstance(value, loaded["numpy"].attr("bool_")))
        return Json(value.cast<bool>());
    const py::module_ numbers = py::module_::import("numbers");
    const py::module_ decimal = py::module_::import("decimal");
    if (py::isinstance(value, decimal.attr("Decimal")) && value.attr("is_finite")().cast<bool>()) {
        // The number the Decimal spells: "3" is a whole number, "0.5" and "1E+2" are not.
        try {
            // Parsing the spelling keeps whole numbers within 64 bits exact, with no detour
            // through a double. A spelling such as "1E+400" is too large for a double, so the
            // parser throws and the value is refused.
            return Json::parse(py::str(value).cast<std::string>());
        } catch (const Json::exception&) {
            throw InputError(path, py::str(value).cast<std::string>() + " is out of range");
        }
    }
    // Takes integers that are not Python ints, such as numpy.int64. operator.index turns them into
    // a true int without rounding.
    if (py::isinstance(value, numbers.attr("Integral")))
        return integer_json(py::module_::import("operator").attr("index")(value), path);
    // Decimal is named separately because it is not registered as a numbers.Real. Finite Decimals
    // have returned above, so only infinities and NaNs of that type get here.
    if (py::isinstance(value, numbers.attr("Real")) ||
        py::isinstance(value, decimal.attr("Decimal"))) {
        const double number = PyFloat_AsDouble(object);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            throw InputError(path, py::str(value).cast<std::string>() + " is out of range");
        }
        return real_json(number);
    }
    throw InputError(path, python_type_name(value) + " has no JSON form");
}

// JSON values back to Python: dicts in member order, lists, numbers, texts.
py::object python_of_json(const Json& value) {
    // Signed, unsigned and float numbers are separate Json types, and each is read as its own C++
    // type, so a large unsigned value does not turn negative. Null falls to the default and
    // becomes None.
    switch (value.type()) {
    case Json::value_t::object: {
        py::dict object;
        for (const auto& item : value.items())
            object[py::str(item.key())] = python_of_json(item.value());
        return object;
    }
    case Json::value_t::array: {
        py::list array;
        for (const Json& element : value)
            array.append(python_of_json(element));
        return array;
    }
    case Json::value_t::string:
        return py::str(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case Json::value_t::number_unsigned:
        return py::int_(value.get<uint64_t>());
    case Json::value_t::number_integer:
        return py::int_(value.get<int64_t>());
    case Json::value_t::number_float:
        return py::float_(value.get<double>());
    default:
        return py::none();
    }
}

// A float member as a Python float: the shortest decimal for a finite value, and for NaN the
// same payload (widened by hand, so that no conversion quiets a signalling NaN).
py::float_ python_float(float value) {
    // A direct cast would turn 0.1f into 0.10000000149011612; the double from float_value prints
    // as the short decimal instead.
    if (std::isfinite(value))
        return py::float_(pelkqelta::protocol::float_value(value).get<double>());
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // The reverse of the narrowing in real_json: sign from bit 31 to 63, exponent all ones, 23
    // mantissa bits shifted up by 29. The signalling NaN 0x7f800001 becomes 0x7ff0000020000000,
    // and an infinity, with mantissa 0, stays an infinity.
    const uint64_t wide = static_cast<uint64_t>(bits >> 31) << 63 | 0x7ff0000000000000ull |
                          static_cast<uint64_t>(bits & 0x7fffffu) << 29;
    double widened = 0;
    std::memcpy(&widened, &wide, sizeof widened);
    return py::reinterpret_steal<py::float_>(PyFloat_FromDouble(widened));
}

py::dict structure_values(const MessageType& type, const unsigned char* base);

// Decodes one member from `data`, which points at the member itself and not at the start of its
// structure. Numbers are copied out with memcpy or load_unsigned, so `data` need not be aligned.
py::object member_value(const Member& member, const unsigned char* data) {
    switch (member.kind) {
    case MemberKind::unsigned_number:
        return py::int_(pelkqelta::protocol::load_unsigned(data, member.width));
    case MemberKind::signed_number: {
        int32_t number = 0;
        std::memcpy(&number, data, sizeof number);
        return py::int_(number);
    }
    case MemberKind::real: {
        float number = 0;
        std::memcpy(&number, data, sizeof number);
        return python_float(number);
    }
    case MemberKind::boolean:
        return py::bool_(*data != 0);
    case MemberKind::text: {
        // strnlen stops at the member's size, since a text that fills its whole array has no
        // terminating NUL.
        const std::string text(reinterpret_cast<const char*>(data),
                               strnlen(reinterpret_cast<const char*>(data), member.count));
        if (pelkqelta::protocol::valid_utf8(text)) return py::str(text);
        return py::bytes(text);
    }
    case MemberKind::fixed_array: {
        py::list array;
        for (std::size_t i = 0; i < member.count; ++i)
            array.append(py::int_(
                pelkqelta::protocol::load_unsigned(data + i * member.width, member.width)));
        return array;
    }
    // Decodes the sub-message without looking at a presence flag; for an optional member,
    // structure_values has tested it before calling.
    case MemberKind::message:
    case MemberKind::optional:
        return structure_values(*member.type, data);
    // These need the count or tag stored elsewhere in the structure, which cannot be reached from
    // `data`. structure_values handles them itself, and one that still arrives here gives None.
    case MemberKind::entries:
    case MemberKind::choice:
        break;
    }
    return py::none();
}

// The members of a structure as Python values: a dict per structure, None for an absent
// sub-message and for every alternative of a choice but the one in use.
py::dict structure_values(const MessageType& type, const unsigned char* base) {
    py::dict values;
    for (const Member& member : type.members) {
        const unsigned char* data = base + member.offset;
        switch (member.kind) {
        case MemberKind::optional:
            // `lead` is the offset of the presence flag, counted from the structure's base like
            // `offset`. Any nonzero byte means present.
            values[py::str(member.name.data(), member.name.size())] =
                base[member.lead] != 0 ? py::object(member_value(member, data)) : py::none();
            break;
        case MemberKind::entries: {
            py::list entries;
            // The stored 16-bit count is capped at the array's capacity, so a count of 70 in an
            // array of 64 reads 64 entries and not memory past the structure.
            const std::size_t count = std::min<std::size_t>(
                pelkqelta::protocol::load_unsigned(base + member.lead, 2), member.count);
            // The distance between entries is the member's size divided by its capacity: 96 bytes
            // for 4 entries puts them 24 bytes apart. Entries past the count are left out of the
            // list.
            for (std::size_t i = 0; i < count; ++i)
                entries.append(
                    structure_values(*member.type, data + i * (member.size / member.count)));
            values[py::str(member.name.data(), member.name.size())] = entries;
            break;
        }
        case MemberKind::choice: {
            const uint64_t tag = pelkqelta::protocol::load_unsigned(base + member.lead, 2);
            // Every alternative gets a key, so the dict has the same keys whichever one is in use.
            // A tag that matches none of them leaves them all None. Alternatives have their own
            // offsets from the structure's base, so the choice's `data` is not used.
            for (const Member& alternative : member.alternatives)
                values[py::str(alternative.name.data(), alternative.name.size())] =
                    alternative.tag == tag ? member_value(alternative, base + alternative.offset)
                                           : py::none();
            break;
        }
        default:
            values[py::str(member.name.data(), member.name.size())] = member_value(member, data);
            break;
        }
    }
    return values;
}

// An unknown name raises ValueError, not MessageError: the bound functions call this outside
// refusing, because the name is the caller's argument and not part of the message.
const MessageType& type_named(const std::string& name) {
    const MessageType* type = pelkqelta::protocol::find_message_type(name);
    if (type == nullptr) throw py::value_error("no message structure is called " + name);
    return *type;
}

// The returned pointer looks into the Python bytes object, so it is valid only while `data` lives.
// The exact size is required here because structure_values reads at the table's offsets with no
// further length check.
const unsigned char* structure_data(const MessageType& type, const py::bytes& data,
                                    std::string_view& view) {
    view = data;
    if (view.size() != type.size)
        throw py::value_error(std::string(type.name) + " takes " + std::to_string(type.size) +
                              " bytes, not " + std::to_string(view.size()));
    return reinterpret_cast<const unsigned char*>(view.data());
}

// Runs `read` and turns its refusal into pelkqelta.errors.MessageError(path, reason).
// Python text of a message, which may quote input bytes that are not UTF-8.
py::str message_text(const std::string& text) {
    // A strict decode would fail on such bytes and lose the error being reported. Here the byte FF
    // comes out as the four characters \xff.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

// Runs `read` and turns its refusal into pelkqelta.errors.MessageError(path, reason).
template <class Read>
py::bytes refusing(Read&& read) {
    try {
        // Only an InputError is translated. A Python exception raised while a value is converted,
        // for example in _input_form, passes through unchanged.
        return read();
    } catch (const InputError& error) {
        const std::string reason = error.reason().empty() ? error.what() : error.reason();
        const py::object instance =
            py::module_::import("pelkqelta.errors")
                .attr("MessageError")(message_text(error.path()), message_text(reason));
        // The error must be set before the throw, since error_already_set picks up the pending
        // Python error when it is constructed. All of this needs the GIL.
        PyErr_SetObject(instance.get_type().ptr(), instance.ptr());
        throw py::error_already_set();
    }
}

py::bytes structure_bytes(const MessageType& type, const Json& value) {
    // Starting from zeros gives every byte that read_structure does not write, padding included, a
    // fixed value.
    std::string out(type.size, '\0');
    pelkqelta::protocol::read_structure(type, value, out.data());
    return py::bytes(out);
}

py::dict describe_member(const Member& member) {
    // Indexed by the numeric value of MemberKind, so the names must stand in that enum's order,
    // and a new kind needs its name at the matching place.
    static const char* const kinds[] = {"unsigned", "signed",  "real",     "boolean", "text",
                                        "array",    "message", "optional", "entries", "choice"};
    py::dict description;
    description["name"] = py::str(member.name.data(), member.name.size());
    description["kind"] = kinds[static_cast<int>(member.kind)];
    description["width"] = member.width;
    description["count"] = member.count;
    description["offset"] = member.offset;
    description["size"] = member.size;
    description["type"] =
        member.type == nullptr
            ? py::object(py::none())
            : py::object(py::str(member.type->name.data(), member.type->name.size()));
    py::list alternatives;
    // Alternatives are full members and are described by the same function. The tag is added only
    // to them, as it has a meaning only within a choice.
    for (const Member& alternative : member.alternatives) {
        py::dict described = describe_member(alternative);
        described["tag"] = alternative.tag;
        alternatives.append(described);
    }
    description["alternatives"] = alternatives;
    return description;
}

// Builds fresh dicts and lists on each call, so a caller that changes the result does not affect
// the tables.
py::list describe_types() {
    py::list types;
    for (const MessageType* type : pelkqelta::protocol::message_types()) {
        py::dict description;
        description["name"] = py::str(type->name.data(), type->name.size());
        description["size"] = type->size;
        py::list members;
        for (const Member& member : type->members)
            members.append(describe_member(member));
        description["members"] = members;
        types.append(description);
    }
    return types;
}

} // namespace

void bind_messages(py::module_& module) {
    module.def("message_types", &describe_types,
               "Every message structure, leaves first: name, size and members (name, kind, "
               "width, count, offset, size, nested type, alternatives).");
    module.def(
        "message_bytes",
        [](const std::string& name, py::handle value) {
            const MessageType& type = type_named(name);
            return refusing([&] { return structure_bytes(type, json_of_python(value, "", 0)); });
        },
        "The structure's bytes for a value in the JSON form (Python values allowed); raises "
        "MessageError naming the member.");
    module.def(
        "message_bytes_from_json",
        [](const std::string& name, std::string_view text) {
            const MessageType& type = type_named(name);
            return refusing([&] {
                std::string out(type.size, '\0');
                {
                    // Parsing and reading touch no Python object (the bytes of `text` stay
                    // referenced by the call), so other threads run meanwhile.
                    py::gil_scoped_release unlocked;
                    // If this throws, unwinding ends the release scope first, so the GIL is held
                    // again by the time refusing builds the Python exception.
                    pelkqelta::protocol::read_structure(
                        type, pelkqelta::protocol::parse_message_json(text, type), out.data());
                }
                // Making the bytes object needs the GIL, so it stays outside the scope above.
                return py::bytes(out);
            });
        },
        "The structure's bytes for JSON text of at most 1 MiB.");
    module.def(
        "merge_message_bytes",
        [](const std::string& name, const py::bytes& current, py::handle value) {
            const MessageType& type = type_named(name);
            std::string_view view;
            // The length is checked before `value` is converted, so a wrong-sized `current` raises
            // ValueError without running any of the value's Python code.
            const unsigned char* data = structure_data(type, current, view);
            return refusing([&] {
                const Json given = json_of_python(value, "", 0);
                // The merge works on a copy, so a member refused halfway leaves the caller's bytes
                // as they were.
                std::string out(reinterpret_cast<const char*>(data), type.size);
                pelkqelta::protocol::merge_structure(type, given, out.data());
                return py::bytes(out);
            });
        },
        "`current` with the members `value` holds read over it; every other byte kept.");
    module.def(
        "message_dict",
        [](const std::string& name, const py::bytes& data) {
            const MessageType& type = type_named(name);
            std::string_view view;
            return python_of_json(
                pelkqelta::protocol::structure_json(type, structure_data(type, data, view)));
        },
        "The JSON form of the structure's bytes, as dicts and lists.");
    module.def(
        "message_json_text",
        [](const std::string& name, const py::bytes& data) {
            const MessageType& type = type_named(name);
            std::string_view view;
            return pelkqelta::protocol::json_text(
                pelkqelta::protocol::structure_json(type, structure_data(type, data, view)));
        },
        "The JSON text of the structure's bytes, laid out as the command-line tool prints it.");
    module.def(
        "message_values",
        [](const std::string& name, const py::bytes& data) {
            const MessageType& type = type_named(name);
            std::string_view view;
            // Unlike message_dict this skips the JSON form: a NaN stays a Python float with its
            // payload, and a text that is not UTF-8 is given as bytes.
            return structure_values(type, structure_data(type, data, view));
        },
        "The structure's members as Python values (texts as str, or bytes when not UTF-8).");
}

} // namespace pelkqelta::python
