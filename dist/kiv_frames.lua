-- Dissector for the frames that kiv_module's channels and the SIM-bank server exchange over UDP.
--
--   tshark -X lua_script:/usr/share/kiv_module/kiv_frames.lua -r capture.pcap
-- or copy this file into the analyser's personal Lua plugin directory.
--
-- Frames are recognised on the server's UDP port (preference "kiv.port", default 56011), in
-- either direction; the Info column says which ("to server" or "from server"). Every multi-byte
-- field is little-endian. A frame whose bytes equal those of the last frame sent the same way
-- within the repeat gap is marked as a repeat of it: the channel sends most frames twice, 20 ms
-- apart, and the server answers a repeated SIM request again. A keep-alive a second later is a
-- new frame with the same bytes, not a repeat. The channel's answer to a network check is the
-- check from its type field on, without magic and id, and is decoded as such an answer.

local kiv = Proto("kiv", "kiv_module SIM-bank frame")

local HEADER_BYTES = 32
local FRAME_MAGIC = 0x43215678
-- The repeat follows its frame 20 ms later; the gap leaves room for a loaded sender and for
-- the capture's own delays, and stays well short of any period of the daemon's (10 ms between
-- SIM frames is the shortest, but those differ in their seq).
local REPEAT_WINDOW_SECONDS = 0.2
-- The network-check answer: the check from its type field on.
local CHECK_ANSWER_SKIP = 8

local type_names = {
    [0] = "sim-data",
    [1] = "keepalive",
    [3] = "startup",
    [10] = "sim-change",
    [11] = "sim-power-off",
    [20] = "state-idle",
    [21] = "state-busy",
    [30] = "state-logout",
    [31] = "state-login",
    [40] = "module-reboot",
    [41] = "module-expiry",
    [42] = "imei-reset",
    [43] = "set-imei",
    [44] = "call-limit",
    [50] = "sim-reset",
    [60] = "machine-reboot",
    [61] = "module-hreboot",
    [70] = "call-time",
    [90] = "nobnd",
    [100] = "network-check",
}

local TYPE_SIM_DATA = 0
local TYPE_SET_IMEI = 43
local TYPE_CALL_LIMIT = 44
local TYPE_CALL_TIME = 70
local TYPE_NETWORK_CHECK = 100

local f = {
    magic = ProtoField.uint32("kiv.magic", "Magic", base.HEX),
    id = ProtoField.uint32("kiv.id", "Channel id", base.DEC),
    type = ProtoField.uint16("kiv.type", "Type", base.DEC, type_names),
    version = ProtoField.uint16("kiv.version", "Version", base.DEC),
    seq = ProtoField.uint32("kiv.seq", "Sequence", base.DEC),
    auth = ProtoField.bytes("kiv.auth", "Authenticator"),
    imei = ProtoField.string("kiv.imei", "IMEI"),
    limit_first = ProtoField.int32("kiv.limit.first", "Call-time limit, first number", base.DEC),
    limit_second = ProtoField.int32("kiv.limit.second", "Call-time limit, second number", base.DEC),
    sim = ProtoField.bytes("kiv.sim", "SIM bytes"),
    call_time = ProtoField.uint32("kiv.call_time", "Call time", base.DEC),
    body = ProtoField.bytes("kiv.body", "Body"),
    check_answer = ProtoField.bool("kiv.check_answer", "Network-check answer"),
    direction = ProtoField.string("kiv.direction", "Direction"),
    repeat_of = ProtoField.framenum("kiv.repeat_of", "Repeat of frame"),
}
kiv.fields = f

local e_short = ProtoExpert.new("kiv.short", "Shorter than a frame header", expert.group.MALFORMED,
                                expert.severity.WARN)
local e_magic = ProtoExpert.new("kiv.bad_magic", "Wrong magic: the receiver ignores this datagram",
                                expert.group.PROTOCOL, expert.severity.WARN)
local e_repeat = ProtoExpert.new("kiv.repeat", "Repeat of an earlier frame", expert.group.SEQUENCE,
                                 expert.severity.NOTE)
kiv.experts = { e_short, e_magic, e_repeat }

kiv.prefs.port = Pref.uint("Server UDP port", 56011, "The SIM-bank server's UDP port")

-- Repeat detection, worked out on the first pass and remembered per frame number, since later
-- passes may visit frames in any order.
local last_seen = {} -- direction and bytes -> { number, time }
local repeat_of = {} -- frame number -> number of the frame it repeats

function kiv.init()
    last_seen = {}
    repeat_of = {}
end

local function find_repeat(pinfo, tvb)
    if pinfo.visited then
        return repeat_of[pinfo.number]
    end
    local key = tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" ..
                    pinfo.dst_port .. "/" .. tvb:bytes():tohex()
    local now = pinfo.abs_ts
    local seen = last_seen[key]
    if seen and now - seen.time <= REPEAT_WINDOW_SECONDS then
        repeat_of[pinfo.number] = seen.number
        return seen.number
    end
    last_seen[key] = { number = pinfo.number, time = now }
    return nil
end

-- The channel's answer to a network check: type, version, seq, authenticator and body of the
-- check, shifted to the datagram's start.
local function dissect_check_answer(tvb, root, direction)
    local len = tvb:len()
    root:add(f.check_answer, true):set_generated()
    root:add_le(f.type, tvb(0, 2))
    root:add_le(f.version, tvb(2, 2))
    local info = direction .. " network-check answer"
    if len >= 8 then
        root:add_le(f.seq, tvb(4, 4))
        info = info .. " seq=" .. tvb(4, 4):le_uint()
    end
    if len >= 24 then
        root:add(f.auth, tvb(8, 16))
    end
    if len > 24 then
        root:add(f.body, tvb(24))
    end
    return info
end

function kiv.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then
        return 0
    end
    pinfo.cols.protocol = "KIV"
    local root = tree:add(kiv, tvb(), "kiv_module frame")
    local direction = pinfo.dst_port == kiv.prefs.port and "to server" or "from server"
    root:add(f.direction, direction):set_generated()
    if direction == "to server" and len >= 4 and tvb(0, 4):le_uint() ~= FRAME_MAGIC and
        tvb(0, 2):le_uint() == TYPE_NETWORK_CHECK then
        local info = dissect_check_answer(tvb, root, direction)
        local earlier = find_repeat(pinfo, tvb)
        if earlier then
            local item = root:add(f.repeat_of, earlier)
            item:set_generated()
            item:add_proto_expert_info(e_repeat)
            info = info .. string.format(" [repeat of #%d]", earlier)
        end
        pinfo.cols.info = info
        return len
    end
    if len < 16 then
        root:add_proto_expert_info(e_short)
        pinfo.cols.info = direction .. " short datagram, " .. len .. " bytes"
        return len
    end
    local magic = tvb(0, 4):le_uint()
    local magic_item = root:add_le(f.magic, tvb(0, 4))
    if magic ~= FRAME_MAGIC then
        magic_item:add_proto_expert_info(e_magic)
    end
    local id = tvb(4, 4):le_uint()
    local ftype = tvb(8, 2):le_uint()
    root:add_le(f.id, tvb(4, 4))
    root:add_le(f.type, tvb(8, 2))
    root:add_le(f.version, tvb(10, 2))
    local name = type_names[ftype] or ("type" .. ftype)
    local info = string.format("%s id=%d %s", direction, id, name)

    -- Types 43 and 44 carry their parameters where other frames have seq and authenticator.
    if ftype == TYPE_SET_IMEI then
        local n = math.min(15, len - 12)
        local text = tvb(12, n):stringz()
        root:add(f.imei, tvb(12, n), text)
        info = info .. " imei=" .. text
    elseif ftype == TYPE_CALL_LIMIT then
        -- A short datagram reads as zeros past its end, as the receiver's cleared buffer does.
        local first = tvb(12, 4):le_int()
        local second = 0
        root:add_le(f.limit_first, tvb(12, 4))
        if len >= 20 then
            second = tvb(16, 4):le_int()
            root:add_le(f.limit_second, tvb(16, 4))
        else
            root:add(f.limit_second, second):set_generated()
        end
        info = info .. string.format(" limit=%d,%d", first, second)
    else
        if len >= 16 then
            root:add_le(f.seq, tvb(12, 4))
            info = info .. " seq=" .. tvb(12, 4):le_uint()
        end
        if len >= HEADER_BYTES then
            root:add(f.auth, tvb(16, 16))
        end
    end

    if len > HEADER_BYTES then
        local body = tvb(HEADER_BYTES)
        if ftype == TYPE_SIM_DATA then
            root:add(f.sim, body)
            info = info .. " sim=" .. body:bytes():tohex():lower()
        elseif ftype == TYPE_CALL_TIME and body:len() >= 4 then
            root:add_le(f.call_time, body(0, 4))
            info = info .. " time=" .. body(0, 4):le_uint()
        else
            root:add(f.body, body)
        end
    elseif len < HEADER_BYTES and ftype ~= TYPE_CALL_LIMIT then
        root:add_proto_expert_info(e_short)
    end

    local earlier = find_repeat(pinfo, tvb)
    if earlier then
        local item = root:add(f.repeat_of, earlier)
        item:set_generated()
        item:add_proto_expert_info(e_repeat)
        info = info .. string.format(" [repeat of #%d]", earlier)
    end
    pinfo.cols.info = info
    return len
end

local registered_port = nil
local function register_port()
    local udp = DissectorTable.get("udp.port")
    if registered_port then
        udp:remove(registered_port, kiv)
    end
    registered_port = kiv.prefs.port
    udp:add(registered_port, kiv)
end

function kiv.prefs_changed()
    register_port()
end

register_port()
