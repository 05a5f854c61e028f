-- Dissector for the frames that kiv_module's channels and the SIM-bank server exchange over UDP.
--
--   tshark -X lua_script:/usr/share/kiv_module/kiv_frames.lua -r capture.pcap
-- or copy this file into the analyser's personal Lua plugin directory.
--
-- Frames are recognised on the server's UDP port (preference "kiv.port", default 56011; for
-- another, "-o kiv.port:N"), in either direction; the Info column says which ("to server" or
-- "from server"). Every multi-byte field is little-endian. A frame whose bytes equal those of
-- the last frame sent the same way within the repeat gap is marked as a repeat of it: the
-- channel sends most frames twice, 20 ms apart, and the server answers a repeated SIM request
-- again. A keep-alive a second later is a
-- new frame with the same bytes, not a repeat. The channel's answer to a network check is the
-- check from its type field on, without magic and id, and is decoded as such an answer.
--
-- With the shared key given (preference "kiv.key": "-o kiv.key:SECRET"), each frame's
-- authenticator is worked out again and marked good or bad ("kiv.auth_good"): frames that reach
-- the server with a bad one tell a wrong key, where a dead server shows no answers at all.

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
    auth_good = ProtoField.bool("kiv.auth_good", "Authenticator matches the key"),
    repeat_of = ProtoField.framenum("kiv.repeat_of", "Repeat of frame"),
}
kiv.fields = f

local e_short = ProtoExpert.new("kiv.short", "Shorter than a frame header", expert.group.MALFORMED,
                                expert.severity.WARN)
local e_magic = ProtoExpert.new("kiv.bad_magic", "Wrong magic: the receiver ignores this datagram",
                                expert.group.PROTOCOL, expert.severity.WARN)
local e_repeat = ProtoExpert.new("kiv.repeat", "Repeat of an earlier frame", expert.group.SEQUENCE,
                                 expert.severity.NOTE)
local e_auth = ProtoExpert.new("kiv.bad_auth", "Authenticator does not match the key",
                               expert.group.SECURITY, expert.severity.WARN)
kiv.experts = { e_short, e_magic, e_repeat, e_auth }

kiv.prefs.port = Pref.uint("Server UDP port", 56011, "The SIM-bank server's UDP port")
kiv.prefs.key = Pref.string("Shared key", "",
                            "KIV_KEY of the gateway: each frame's authenticator is checked")

-- MD5, for the authenticator: the digest of the key, the seq in signed decimal and the id in
-- hexadecimal, the text cut at 63 characters.
local band, bor, bxor, bnot, lrot = bit32.band, bit32.bor, bit32.bxor, bit32.bnot, bit32.lrotate
local MD5_K = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
}
local MD5_S = { 7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21 }
local TWO32 = 4294967296

local function le_bytes(n, count)
    local out = {}
    for i = 1, count do
        out[i] = string.char(n % 256)
        n = math.floor(n / 256)
    end
    return table.concat(out)
end

local function md5(message)
    local bits = #message * 8
    message = message .. "\128" .. string.rep("\0", (55 - #message) % 64) .. le_bytes(bits, 8)
    local a0, b0, c0, d0 = 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476
    for chunk = 1, #message, 64 do
        local m = {}
        for i = 0, 15 do
            local b1, b2, b3, b4 = message:byte(chunk + i * 4, chunk + i * 4 + 3)
            m[i] = b1 + b2 * 256 + b3 * 65536 + b4 * 16777216
        end
        local a, b, c, d = a0, b0, c0, d0
        for i = 0, 63 do
            local fn, g
            if i < 16 then
                fn, g = bor(band(b, c), band(bnot(b), d)), i
            elseif i < 32 then
                fn, g = bor(band(d, b), band(bnot(d), c)), (5 * i + 1) % 16
            elseif i < 48 then
                fn, g = bxor(b, c, d), (3 * i + 5) % 16
            else
                fn, g = bxor(c, bor(b, bnot(d))), (7 * i) % 16
            end
            fn = (fn + a + MD5_K[i + 1] + m[g]) % TWO32
            a, d, c = d, c, b
            b = (b + lrot(fn, MD5_S[math.floor(i / 16) * 4 + i % 4 + 1])) % TWO32
        end
        a0, b0 = (a0 + a) % TWO32, (b0 + b) % TWO32
        c0, d0 = (c0 + c) % TWO32, (d0 + d) % TWO32
    end
    return le_bytes(a0, 4) .. le_bytes(b0, 4) .. le_bytes(c0, 4) .. le_bytes(d0, 4)
end

local function expected_auth(key, seq, id)
    local signed = seq >= 2147483648 and seq - TWO32 or seq
    local text = key .. string.format("%d", signed) .. string.format("%x", id)
    return md5(text:sub(1, 63))
end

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
            local auth_item = root:add(f.auth, tvb(16, 16))
            if kiv.prefs.key ~= "" and magic == FRAME_MAGIC then
                local want = expected_auth(kiv.prefs.key, tvb(12, 4):le_uint(), id)
                local good = tvb(16, 16):raw() == want
                root:add(f.auth_good, good):set_generated()
                if good then
                    info = info .. " auth=good"
                else
                    auth_item:add_proto_expert_info(e_auth)
                    info = info .. " auth=BAD"
                end
            end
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
