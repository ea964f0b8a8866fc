-- pelkqelta.lua: Wireshark dissector for the sensor hub protocol on TCP port 3000.
--
-- Every frame, in either direction: two start bytes (AA 01 from the application, 55 10 from the
-- hub), a 7-bit sequence number, the code, the big-endian total length (header included) and a
-- CRC-5/USB check value over the header (check byte taken as 0) and the payload. Frames are
-- reassembled across TCP segments. Payloads are shown by what the code carries:
--   settings messages   through Wireshark's Protocol Buffers dissector, as pelkwire.<Message>
--                       (add the directory of the installed hub_messages.proto to the Protobuf
--                       search paths, with "Load all files" set, to see field names);
--   sample packets      through the RTP dissector (SSRC = stream kind * 4 + index + 1);
--   acknowledgements, the start flag, the device-information record and record lists here.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (or pass -X lua_script:FILE to
-- tshark). The dissector is registered on TCP port 3000; it has no heuristic.

local proto = Proto("pelkqelta", "Sensor hub protocol")

local HEADER = 7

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
local CODE_SAMPLES = 0x15
local CODE_RECORD_LIST = 0x17
local CODE_DEVICE_INFO = 0xD7
local CODE_START_STOP = 0x14
local DEVICE_INFO_SIZE = 92

local f = {
    direction = ProtoField.uint8("pelkqelta.direction", "Direction", base.DEC,
                                 { [0] = "request", [1] = "response or notification" }),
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
}
proto.experts = { e.bad_crc, e.bad_length, e.stray, e.unknown_code, e.bad_payload }

local rtp = Dissector.get("rtp")
local protobuf = Dissector.get("protobuf")

-- CRC-5/USB with the working register holding the CRC in its upper five bits.
local crc_table = {}
for i = 0, 255 do
    local r = i
    for _ = 1, 8 do
        if bit32.band(r, 1) ~= 0 then
            r = bit32.bxor(bit32.rshift(r, 1), 0x14)
        else
            r = bit32.rshift(r, 1)
        end
    end
    crc_table[i] = bit32.lshift(r, 3)
end

local function frame_crc(bytes)
    local reg = 0xF8
    for i = 0, bytes:len() - 1 do
        local b = i == 6 and 0 or bytes:get_index(i)
        reg = bit32.band(crc_table[bit32.bxor(bit32.rshift(reg, 3), b)], 0xF8)
    end
    return bit32.bxor(bit32.rshift(reg, 3), 0x1F)
end

local function is_start(tvb, offset)
    local a, b = tvb(offset, 1):uint(), tvb(offset + 1, 1):uint()
    return (a == 0xAA and b == 0x01) or (a == 0x55 and b == 0x10)
end

local function code_text(code)
    return code_names[code] or string.format("code %02X", code)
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

local function dissect_payload(request, code, payload, pinfo, tree, item)
    local message = (request and request_messages or response_messages)[code]
    if message ~= nil then
        pinfo.private["pb_msg_type"] = "message,pelkwire." .. message
        protobuf:call(payload:tvb(), pinfo, tree)
    elseif not request and code == CODE_SAMPLES then
        rtp:call(payload:tvb(), pinfo, tree)
    elseif not request and acknowledged[code] then
        tree:add(f.ack, payload(0, 1))
        tree:add(f.accepted, payload(0, 1), payload(0, 1):uint() == 0x06)
    elseif request and code == CODE_START_STOP then
        tree:add(f.start_flag, payload(0, 1))
    elseif not request and code == CODE_DEVICE_INFO then
        local record = tree:add(f.device_info, payload())
        if payload:len() ~= DEVICE_INFO_SIZE then
            record:add_proto_expert_info(e.bad_payload, "the record is 92 bytes long")
        end
    elseif not request and code == CODE_RECORD_LIST then
        dissect_record_list(payload, tree, item)
    end
end

-- One frame of `length` bytes at `offset`; returns a short text for the Info column.
local function dissect_frame(tvb, offset, length, pinfo, tree)
    local request = tvb(offset, 1):uint() == 0xAA
    local code = tvb(offset + 3, 1):uint()
    local item = tree:add(proto, tvb(offset, length),
                          string.format("Sensor hub %s: %s", request and "request" or "response",
                                        code_text(code)))
    item:add(f.direction, tvb(offset, 2), request and 0 or 1):set_generated()
    item:add(f.start, tvb(offset, 2))
    item:add(f.sequence, tvb(offset + 2, 1))
    local code_item = item:add(f.code, tvb(offset + 3, 1))
    if code_names[code] == nil then code_item:add_proto_expert_info(e.unknown_code) end
    item:add(f.length, tvb(offset + 4, 2))

    local stored = tvb(offset + 6, 1):uint()
    local computed = frame_crc(tvb:bytes(offset, length))
    local crc_item = item:add(f.crc, tvb(offset + 6, 1))
    item:add(f.crc_computed, tvb(offset + 6, 1), computed):set_generated()
    item:add(f.crc_status, tvb(offset + 6, 1), stored == computed and 1 or 0):set_generated()
    if stored ~= computed then
        crc_item:add_proto_expert_info(e.bad_crc, string.format(
            "Bad CRC-5 check value: %02X, computed %02X", stored, computed))
    end

    local text = (request and "> " or "< ") .. code_text(code)
    if length > HEADER then
        local payload = tvb(offset + HEADER, length - HEADER)
        item:add(f.payload, payload)
        dissect_payload(request, code, payload, pinfo, item, item)
    end
    if stored ~= computed then text = text .. " [bad CRC]" end
    return text
end

function proto.dissector(tvb, pinfo, tree)
    local offset = 0
    local size = tvb:len()
    local texts = {}
    while offset < size do
        -- Bytes before the next start pair are no frame: mark them and go on from there.
        local from = offset
        while offset + 1 < size and not is_start(tvb, offset) do
            offset = offset + 1
        end
        if offset + 1 >= size then
            local last = tvb(size - 1, 1):uint()
            if last == 0xAA or last == 0x55 then offset = size - 1 else offset = size end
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
            texts[#texts + 1] = dissect_frame(tvb, offset, length, pinfo, tree)
            offset = offset + length
        end
    end
    if #texts > 0 then
        pinfo.cols.protocol = "PELKQELTA"
        pinfo.cols.info = table.concat(texts, ", ")
    end
    return size
end

DissectorTable.get("tcp.port"):add(3000, proto)
