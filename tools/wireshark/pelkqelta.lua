-- pelkqelta.lua: Wireshark dissector for the sensor hub protocol on TCP port 3000.
--
-- Every frame, in either direction: two start bytes (AA 01 from the application, 55 10 from the
-- hub), a 7-bit sequence number, the code, the big-endian total length (header included) and a
-- CRC-5/USB check value over the header (check byte taken as 0) and the payload. Which way a
-- segment goes is told by the port: toward the hub's port it carries requests, from it
-- responses and notifications; bytes that do not start a frame of their direction are shown as
-- bytes outside any frame. Frames are reassembled across TCP segments. Payloads are shown by
-- what the code carries:
--   settings messages   through Wireshark's Protocol Buffers dissector, as pelkwire.<Message>
--                       (add the directory of the installed hub_messages.proto to the Protobuf
--                       search paths, with "Load all files" set, to see field names);
--   sample packets      through the RTP dissector (SSRC = stream kind * 4 + index + 1);
--   acknowledgements, the start flag, the device-information record and record lists here.
-- A payload that its dissector cannot take apart is marked malformed, and the frames after it
-- are dissected as usual. Check values are verified whenever a tree is built (packet details,
-- filters, colouring, JSON/PDML output); tshark's bare summary lines skip that, so their Info
-- column shows no "[bad CRC]".
--
-- Install: the packages put this file into the global Lua plugin directory
-- (/usr/lib/<multiarch>/wireshark/plugins/), which Wireshark and tshark load at start; by hand,
-- copy it to ~/.local/lib/wireshark/plugins/ (or pass -X lua_script:FILE to tshark). The dissector is registered on TCP port 3000; for a hub on another port use Decode
-- As, or turn on the heuristic (preference pelkqelta.heuristic), which takes a connection whose
-- first bytes are a frame with a right check value.

local proto = Proto("pelkqelta", "Sensor hub protocol")

local HEADER = 7
local HUB_PORT = 3000

-- Code names, as the library's command list calls them.
local code_names = {
    [0x01] = "get configuration",
    [0x02] = "set configuration",
    [0x03] = "get DSP parameters",
    [0x04] = "set DSP parameters",
    [0x06] = "select channels",
    [0x14] = "start or stop streaming",
    [0x15] = "samples",
    [0x16] = "sensor entry",
    [0x17] = "record list",
    [0xCA] = "heartbeat",
    [0xD6] = "sensor control",
    [0xD7] = "get device information",
    [0xD8] = "get sensor information",
    [0xE0] = "set filter-block settings",
    [0xE1] = "get filter-block settings",
    [0xF4] = "jump to bootloader",
    [0xFE] = "get loss statistics",
}

-- The settings message each direction's frames carry, by code.
local request_messages = {
    [0x02] = "Config",
    [0x04] = "DspParameters",
    [0x06] = "ChannelSelection",
    [0xD6] = "SensorControl",
    [0xE0] = "FilterblockSettings",
}
local response_messages = {
    [0x01] = "Config",
    [0x03] = "DspParameters",
    [0x16] = "SensorEntry",
    [0xD8] = "SensorInfo",
    [0xE1] = "FilterblockSettings",
    [0xFE] = "LossStats",
}
-- Requests answered by a one-byte acknowledgement (0x06: accepted).
local acknowledged = {
    [0x02] = true, [0x04] = true, [0x06] = true, [0x14] = true,
    [0xD6] = true, [0xE0] = true, [0xF4] = true,
}
-- Codes the hub sends unasked.
local notifications = { [0x15] = true, [0x16] = true, [0x17] = true }
local CODE_SAMPLES = 0x15
local CODE_RECORD_LIST = 0x17
local CODE_DEVICE_INFO = 0xD7
local CODE_START_STOP = 0x14
local DEVICE_INFO_SIZE = 92
local RTP_HEADER = 12

local DIRECTION_REQUEST, DIRECTION_RESPONSE, DIRECTION_NOTIFICATION = 0, 1, 2
local direction_titles = {
    [DIRECTION_REQUEST] = "request",
    [DIRECTION_RESPONSE] = "response",
    [DIRECTION_NOTIFICATION] = "notification",
}

local f = {
    direction = ProtoField.uint8("pelkqelta.direction", "Direction", base.DEC, direction_titles),
    start = ProtoField.uint16("pelkqelta.start", "Start bytes", base.HEX),
    sequence = ProtoField.uint8("pelkqelta.sequence", "Sequence number", base.DEC),
    code = ProtoField.uint8("pelkqelta.code", "Code", base.HEX, code_names),
    length = ProtoField.uint16("pelkqelta.length", "Length", base.DEC),
    crc = ProtoField.uint8("pelkqelta.crc", "CRC-5", base.HEX),
    crc_computed = ProtoField.uint8("pelkqelta.crc.computed", "CRC-5 computed", base.HEX),
    crc_status = ProtoField.uint8("pelkqelta.crc.status", "CRC-5 status", base.DEC,
                                  { [0] = "Bad", [1] = "Good" }),
    payload = ProtoField.bytes("pelkqelta.payload", "Payload"),
    ack = ProtoField.uint8("pelkqelta.ack", "Acknowledgement", base.HEX),
    accepted = ProtoField.bool("pelkqelta.accepted", "Accepted"),
    start_flag = ProtoField.uint8("pelkqelta.start_flag", "Start flag", base.DEC),
    device_info = ProtoField.bytes("pelkqelta.device_info", "Device-information record"),
    record = ProtoField.bytes("pelkqelta.record", "Record"),
    record_id = ProtoField.uint8("pelkqelta.record.id", "Identifier", base.HEX),
    record_count = ProtoField.uint8("pelkqelta.record.count", "Element count", base.DEC),
    record_element = ProtoField.bytes("pelkqelta.record.element", "Element"),
    stray = ProtoField.bytes("pelkqelta.stray", "Bytes outside any frame"),
}
proto.fields = {
    f.direction, f.start, f.sequence, f.code, f.length, f.crc, f.crc_computed, f.crc_status,
    f.payload, f.ack, f.accepted, f.start_flag, f.device_info, f.record, f.record_id,
    f.record_count, f.record_element, f.stray,
}

local e = {
    bad_crc = ProtoExpert.new("pelkqelta.crc.bad", "Bad CRC-5 check value",
                              expert.group.CHECKSUM, expert.severity.ERROR),
    bad_length = ProtoExpert.new("pelkqelta.length.bad", "Length below 7 describes no frame",
                                 expert.group.MALFORMED, expert.severity.ERROR),
    stray = ProtoExpert.new("pelkqelta.stray.bytes", "Bytes outside any frame",
                            expert.group.PROTOCOL, expert.severity.WARN),
    unknown_code = ProtoExpert.new("pelkqelta.code.unknown", "Code not in the command list",
                                   expert.group.PROTOCOL, expert.severity.WARN),
    bad_payload = ProtoExpert.new("pelkqelta.payload.bad", "Payload does not fit its code",
                                  expert.group.MALFORMED, expert.severity.ERROR),
    malformed = ProtoExpert.new("pelkqelta.payload.malformed", "Malformed payload",
                                expert.group.MALFORMED, expert.severity.ERROR),
}
proto.experts = { e.bad_crc, e.bad_length, e.stray, e.unknown_code, e.bad_payload, e.malformed }

proto.prefs.heuristic = Pref.bool("Find the protocol on other TCP ports", false,
                                  "Take a TCP connection on any port whose first bytes are a "
                                  .. "frame with a right check value")

local rtp = Dissector.get("rtp")
local protobuf = Dissector.get("protobuf")

-- CRC-5/USB as a state machine of 32 tables, one per register value: a register's table, indexed
-- by the next byte, is the next register's table, and its entry 256 is its value. One table
-- index per byte and nothing else.
local crc_states = {}
for register = 0, 31 do crc_states[register] = { [256] = register } end
for register = 0, 31 do
    for byte = 0, 255 do
        local r = bit32.bxor(register, byte)
        for _ = 1, 8 do
            if bit32.band(r, 1) ~= 0 then
                r = bit32.bxor(bit32.rshift(r, 1), 0x14)
            else
                r = bit32.rshift(r, 1)
            end
        end
        crc_states[register][byte] = crc_states[bit32.band(r, 0x1F)]
    end
end

local byte, floor = string.byte, math.floor
local bxor, unpack = bit32.bxor, Struct.unpack

-- Runs the state machine from state `s` over bytes `i` to `last` (1-based) of `bytes`, 32
-- bytes per unpacking.
local function crc_run(s, bytes, i, last)
    local last32 = last - 31
    while i <= last32 do
        local a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18,
              a19, a20, a21, a22, a23, a24, a25, a26, a27, a28, a29, a30, a31, a32 =
            byte(bytes, i, i + 31)
        s = s[a1][a2][a3][a4][a5][a6][a7][a8][a9][a10][a11][a12][a13][a14][a15][a16]
        s = s[a17][a18][a19][a20][a21][a22][a23][a24][a25][a26][a27][a28][a29][a30][a31][a32]
        i = i + 32
    end
    while i <= last do
        s = s[byte(bytes, i)]
        i = i + 1
    end
    return s
end

-- Long frames are folded before the state machine runs. The register is linear in the bytes,
-- and 124 zero bytes leave any register as it was: a zero byte multiplies the register by x^8
-- in the field modulo the generator x^5 + x^2 + 1, an element of order 31, and 124 = 4 * 31.
-- So the register after any number of whole 124-byte blocks is the register after one block,
-- the XOR of them all. That XOR is taken in C, four bytes at a time: per 4-byte column of the
-- block, one Struct.unpack gathers the column's word from every block and one bit32.bxor
-- combines them, a few nanoseconds per word against a table step per byte.
local FOLD_BLOCK = 124
local FOLD_COLUMNS = FOLD_BLOCK / 4
local FOLD_MIN_BLOCKS = 16 -- below, the two calls per column cost more than the steps they save
local fold_formats = {} -- by block count: one column's word of every block, little-endian
local function fold_format(blocks)
    local format = fold_formats[blocks]
    if format == nil then
        format = "<" .. string.rep("I4", blocks, "x" .. (FOLD_BLOCK - 4))
        fold_formats[blocks] = format
    end
    return format
end

-- The check value of the `length`-byte frame at `offset`: its header with the check byte taken
-- as 0, then the payload.
local function frame_crc(tvb, offset, length)
    local bytes = tvb:raw(offset, length)
    local s = crc_states[31]
    local blocks = floor(length / FOLD_BLOCK)
    if blocks < FOLD_MIN_BLOCKS then
        local b1, b2, b3, b4, b5, b6 = byte(bytes, 1, 6)
        s = crc_run(s[b1][b2][b3][b4][b5][b6][0], bytes, 8, length)
    else
        local format = fold_format(blocks)
        -- Struct.unpack also returns the position after its last word: XOR-ed in once more, it
        -- cancels. The check byte is the third byte of the second column.
        local after = (blocks - 1) * FOLD_BLOCK + 4
        local check = byte(bytes, 7) * 0x10000
        for column = 0, FOLD_COLUMNS - 1 do
            local start = 1 + 4 * column
            local word = bxor(start + after, unpack(format, bytes, start))
            if column == 1 then word = bxor(word, check) end
            s = s[word % 256][floor(word / 0x100) % 256][floor(word / 0x10000) % 256]
            s = s[floor(word / 0x1000000)]
        end
        s = crc_run(s, bytes, blocks * FOLD_BLOCK + 1, length)
    end
    return bxor(s[256], 0x1F)
end

local function code_text(code)
    return code_names[code] or string.format("code %02X", code)
end

-- Which side of a connection is the hub: the port the dissector was registered or chosen for,
-- or, for a connection the heuristic found, the side it saw sending hub frames.
local hub_ends = {}

local function endpoint_key(address, port)
    return tostring(address) .. ":" .. port
end

local function is_request(pinfo)
    if next(hub_ends) ~= nil then
        if hub_ends[endpoint_key(pinfo.dst, pinfo.dst_port)] then return true end
        if hub_ends[endpoint_key(pinfo.src, pinfo.src_port)] then return false end
    end
    local hub_port = pinfo.match_uint
    if hub_port == nil or hub_port == 0 then hub_port = HUB_PORT end
    return pinfo.dst_port == hub_port
end

-- Runs a sub-dissector; a payload it cannot take apart is marked, not the end of the segment.
local function call_protected(dissector, payload, pinfo, tree, item, what)
    local ok, message = pcall(dissector.call, dissector, payload:tvb(), pinfo, tree)
    if not ok then
        item:add_proto_expert_info(e.malformed, string.format("Malformed %s: %s", what,
                                                              tostring(message)))
    end
    return ok
end

-- Record list: records of identifier, count n, two skipped bytes and n 16-byte elements.
local function dissect_record_list(payload, tree, item)
    local at = 0
    while at < payload:len() do
        if payload:len() - at < 4 then
            item:add_proto_expert_info(e.bad_payload, "record list ends inside a record header")
            return
        end
        local count = payload(at + 1, 1):uint()
        local size = 4 + 16 * count
        if payload:len() - at < size then
            item:add_proto_expert_info(e.bad_payload, "record list ends inside a record")
            return
        end
        local record = tree:add(f.record, payload(at, size))
        record:add(f.record_id, payload(at, 1))
        record:add(f.record_count, payload(at + 1, 1))
        for i = 0, count - 1 do
            record:add(f.record_element, payload(at + 4 + 16 * i, 16))
        end
        at = at + size
    end
end

-- The payload of a frame (nil when it has none); `item` is the frame's tree item.
local function dissect_payload(request, code, payload, pinfo, item)
    local size = payload and payload:len() or 0
    local message = (request and request_messages or response_messages)[code]
    if message ~= nil then
        if size == 0 then return end -- an empty message: every field at its default
        pinfo.private["pb_msg_type"] = "message,pelkwire." .. message
        call_protected(protobuf, payload, pinfo, item, item, "settings message")
    elseif not request and code == CODE_SAMPLES then
        if size == 0 then
            item:add_proto_expert_info(e.bad_payload, "sample frame without a sample packet")
        elseif size < RTP_HEADER then
            item:add_proto_expert_info(e.malformed, string.format(
                "Malformed sample packet: %d bytes, shorter than its 12-byte header", size))
        else
            call_protected(rtp, payload, pinfo, item, item, "sample packet")
        end
    elseif not request and acknowledged[code] then
        if size == 0 then
            item:add_proto_expert_info(e.bad_payload, "acknowledgement byte missing")
            return
        end
        item:add(f.ack, payload(0, 1))
        item:add(f.accepted, payload(0, 1), payload(0, 1):uint() == 0x06)
    elseif request and code == CODE_START_STOP then
        if size == 0 then
            item:add_proto_expert_info(e.bad_payload, "start flag missing")
            return
        end
        item:add(f.start_flag, payload(0, 1))
    elseif not request and code == CODE_DEVICE_INFO then
        local record = payload and item:add(f.device_info, payload) or item
        if size ~= DEVICE_INFO_SIZE then
            record:add_proto_expert_info(e.bad_payload, "the record is 92 bytes long")
        end
    elseif not request and code == CODE_RECORD_LIST and payload ~= nil then
        dissect_record_list(payload, item, item)
    end
end

-- One frame of `length` bytes at `offset`; returns a short text for the Info column.
local function dissect_frame(tvb, offset, length, request, pinfo, tree)
    local code_range = tvb(offset + 3, 1)
    local code = code_range:uint()
    local payload = nil
    if length > HEADER then payload = tvb(offset + HEADER, length - HEADER) end
    local item = tree:add(proto, tvb(offset, length))
    -- Without a tree (tshark's bare summary lines) the fields would go nowhere: only the
    -- payload's own dissector runs, for what it records beyond the tree (RTP streams).
    if item.text == nil then
        dissect_payload(request, code, payload, pinfo, item)
        return (request and "> " or "< ") .. code_text(code)
    end

    local direction = request and DIRECTION_REQUEST
                      or (notifications[code] and DIRECTION_NOTIFICATION or DIRECTION_RESPONSE)
    item:set_text(string.format("Sensor hub %s: %s", direction_titles[direction],
                                code_text(code)))
    local start_range = tvb(offset, 2)
    item:add(f.direction, start_range, direction):set_generated()
    item:add(f.start, start_range)
    item:add(f.sequence, tvb(offset + 2, 1))
    local code_item = item:add(f.code, code_range)
    if code_names[code] == nil then code_item:add_proto_expert_info(e.unknown_code) end
    item:add(f.length, tvb(offset + 4, 2))

    -- The check value is verified whenever a tree is built (packet details, filters, colouring
    -- rules, JSON and PDML output), where its fields and expert info can be seen or filtered on.
    -- Bare summary lines skip it: over 64 KB sample frames it is still most of the time.
    local check_range = tvb(offset + 6, 1)
    local stored = check_range:uint()
    local computed = frame_crc(tvb, offset, length)
    local crc_item = item:add(f.crc, check_range)
    item:add(f.crc_computed, check_range, computed):set_generated()
    item:add(f.crc_status, check_range, stored == computed and 1 or 0):set_generated()
    if stored ~= computed then
        crc_item:add_proto_expert_info(e.bad_crc, string.format(
            "Bad CRC-5 check value: %02X, computed %02X", stored, computed))
    end

    if payload ~= nil then item:add(f.payload, payload) end
    dissect_payload(request, code, payload, pinfo, item)
    local text = (request and "> " or "< ") .. code_text(code)
    if stored ~= computed then text = text .. " [bad CRC]" end
    return text
end

-- A frame header of this direction at `offset`, plausible enough to resynchronise on after
-- bytes outside any frame: a known code, a length that holds the header and, when the whole
-- frame is at hand, a right check value.
local function plausible_frame(tvb, offset, size)
    if size - offset < HEADER then return true end -- decided once more bytes came
    local code = tvb(offset + 3, 1):uint()
    local length = tvb(offset + 4, 2):uint()
    if code_names[code] == nil or length < HEADER then return false end
    if size - offset < length then return true end
    return frame_crc(tvb, offset, length) == tvb(offset + 6, 1):uint()
end

-- The offset of the next frame start of this direction at or after `offset`, or `size`; a lone
-- first start byte at the very end may begin a frame that the next segment completes.
local function next_start(tvb, offset, size, first, second)
    while offset + 1 < size do
        if tvb(offset, 1):uint() == first and tvb(offset + 1, 1):uint() == second
           and plausible_frame(tvb, offset, size) then
            return offset
        end
        offset = offset + 1
    end
    if offset < size and tvb(offset, 1):uint() == first then return offset end
    return size
end

-- The Info column lists the frames of one packet in order, separated by commas, also when TCP
-- calls the dissector more than once for it (a reassembled frame, then the segment's rest): each
-- call fences what it wrote, and a later call for the same packet adds its frames after a comma.
local info_packet = -1

local function dissect(tvb, pinfo, tree, request)
    local offset = 0
    local size = tvb:len()
    local continued = info_packet == pinfo.number
                      and tostring(pinfo.cols.protocol) == "PELKQELTA"
    local texts = {}
    local first, second = 0x55, 0x10
    if request then first, second = 0xAA, 0x01 end
    while offset < size do
        -- Bytes before the next start pair of this direction are no frame: mark them and go on
        -- from there, on a frame that checks out.
        local from = offset
        if tvb(offset, 1):uint() ~= first or (size - offset >= 2
                                               and tvb(offset + 1, 1):uint() ~= second) then
            offset = next_start(tvb, offset, size, first, second)
        end
        if offset > from then
            local item = tree:add(proto, tvb(from, offset - from),
                                  "Sensor hub: bytes outside any frame")
            item:add(f.stray, tvb(from, offset - from)):add_proto_expert_info(e.stray)
            texts[#texts + 1] = string.format("%d stray bytes", offset - from)
        end
        if offset >= size then break end

        local left = size - offset
        if left < HEADER then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        local length = tvb(offset + 4, 2):uint()
        if length < HEADER then
            local item = tree:add(proto, tvb(offset, HEADER), "Sensor hub: header of no frame")
            item:add(f.start, tvb(offset, 2))
            item:add(f.sequence, tvb(offset + 2, 1))
            item:add(f.code, tvb(offset + 3, 1))
            item:add(f.length, tvb(offset + 4, 2)):add_proto_expert_info(e.bad_length)
            texts[#texts + 1] = "bad length"
            offset = offset + HEADER
        elseif left < length then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = length - left
            break
        else
            texts[#texts + 1] = dissect_frame(tvb, offset, length, request, pinfo, tree)
            offset = offset + length
        end
    end
    -- Sub-dissectors write their own columns; the frames' texts replace them.
    if #texts > 0 then
        pinfo.cols.protocol = "PELKQELTA"
        pinfo.cols.info = (continued and ", " or "") .. table.concat(texts, ", ")
        pinfo.cols.info:fence()
        info_packet = pinfo.number
    end
    return size
end

function proto.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree, is_request(pinfo))
end

DissectorTable.get("tcp.port"):add(HUB_PORT, proto)

-- The heuristic: a connection whose segment starts with a whole frame of either direction with a
-- right check value (or a header of a known code, when the frame goes on in later segments).
local function heuristic(tvb, pinfo, tree)
    if not proto.prefs.heuristic or tvb:len() < HEADER then return false end
    local a, b = tvb(0, 1):uint(), tvb(1, 1):uint()
    local request
    if a == 0xAA and b == 0x01 then
        request = true
    elseif a == 0x55 and b == 0x10 then
        request = false
    else
        return false
    end
    local length = tvb(4, 2):uint()
    if code_names[tvb(3, 1):uint()] == nil or length < HEADER then return false end
    if tvb:len() >= length and frame_crc(tvb, 0, length) ~= tvb(6, 1):uint() then return false end
    if request then
        hub_ends[endpoint_key(pinfo.dst, pinfo.dst_port)] = true
    else
        hub_ends[endpoint_key(pinfo.src, pinfo.src_port)] = true
    end
    pinfo.conversation = proto
    dissect(tvb, pinfo, tree, request)
    return true
end
proto:register_heuristic("tcp", heuristic)
