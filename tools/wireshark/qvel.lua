-- Wireshark/tshark dissector of the hub's socket message: every message on every socket, both
-- ways, is one fixed 1060-byte record (tagQVELCTaskCmdInfo, docs/PROTOCOL.md) on TCP port 5000,
-- with no framing, so records are cut from the byte stream every 1060 bytes. Load it with
-- `tshark -X lua_script:tools/wireshark/qvel.lua` or from the personal plugins folder.

local RECORD_SIZE = 1060
local DEFAULT_PORT = 5000

local qvel = Proto("qvel", "QVEL socket hub message")

local command_names = {
  [1] = "CMD_STATION_INIT",
  [2] = "CMD_INIT_ANSWER",
  [3] = "CMD_TEST_LIVE",
  [20] = "CMD_DROP_MAIN_LINK",
  [21] = "CMD_RELINK_MAIN",
  [28] = "CMD_NOTIFY_ALL",
  [39] = "CMD_DEAD_WARN",
}
local peripheral_names = {
  [0] = "PHE_CMD_NONE",
  [1] = "PHE_CMD_MATRIX",
  [2] = "PHE_CMD_SAT_RECV",
}

-- The record's layout. Each entry: kind, filter name (after "qvel."), label, offset in the
-- record; texts add their capacity in UTF-16 units (terminator included), groups their size and
-- members, the GUID list its count.
local layout = {
  {"int", "cmd", "Command (nCmd)", 0, names = command_names},
  {"int", "reserved", "Reserved (nReserved)", 4},
  {"guid", "guid_device", "Station identity (guidDevice)", 8},
  {"guid", "guid_reserved", "Reserved GUID (guidReserved)", 24},
  {"guid", "guid_task", "Task (guidTask)", 40},
  {"int", "phe_cmd_type", "Peripheral command kind (nPheCmdType)", 56, names = peripheral_names},
  {"group", "matrix", "Matrix switcher parameters (matrixPara)", 60, 472, {
    {"int", "matrix.value1", "nMatrixValue1", 60},
    {"int", "matrix.value2", "nMatrixValue2", 64},
    {"group", "matrix.port", "Port information (portInfo)", 68, 340, {
      {"text", "matrix.port.text1", "szText1", 68, 50},
      {"guid", "matrix.port.guid_id1", "guidId1", 168},
      {"int", "matrix.port.value1", "nValue1", 184},
      {"int", "matrix.port.value2", "nValue2", 188},
      {"text", "matrix.port.text2", "szText2", 192, 50},
      {"text", "matrix.port.text3", "szText3", 292, 50},
      {"guid", "matrix.port.guid_id2", "guidId2", 392},
    }},
    {"group", "matrix.points", "Point list (pointList)", 408, 124, {
      {"text", "matrix.points.text", "szText", 408, 50},
      {"int", "matrix.points.value", "nValue", 508},
      {"header", "matrix.points.header", "List header (arrPoints, never carries points)", 512, 20},
    }},
  }},
  {"group", "sat", "Satellite receiver parameters (satRecvPara)", 532, 432, {
    {"int", "sat.value1", "nSatValue1", 532},
    {"int", "sat.value2", "nSatValue2", 536},
    {"group", "sat.recv", "Receiver information (recvInfo)", 540, 320, {
      {"text", "sat.recv.text1", "szText1", 540, 50},
      {"guid", "sat.recv.guid_id", "guidId", 640},
      {"int", "sat.recv.value", "nValue", 656},
      {"text", "sat.recv.text2", "szText2", 660, 100},
    }},
    {"group", "sat.extra", "Extra information (extraInfo)", 860, 104, {
      {"text", "sat.extra.text", "szText", 860, 50},
      {"int", "sat.extra.value", "nValue", 960},
    }},
  }},
  {"guids", "guid_reserved_list", "Reserved GUID list (guidReservedList)", 964, 6},
}

-- One ProtoField per entry, kept in the entry as entry.field.
local function make_fields(entries, fields)
  for _, entry in ipairs(entries) do
    local kind, name, label = entry[1], "qvel." .. entry[2], entry[3]
    if kind == "int" then
      entry.field = ProtoField.int32(name, label, base.DEC, entry.names)
    elseif kind == "guid" or kind == "guids" then
      entry.field = ProtoField.guid(name, label)
    elseif kind == "text" then
      entry.field = ProtoField.string(name, label, base.UNICODE)
    elseif kind == "header" then
      entry.field = ProtoField.bytes(name, label)
    else
      entry.field = ProtoField.none(name, label)
      make_fields(entry[6], fields)
    end
    fields[#fields + 1] = entry.field
  end
  return fields
end
qvel.fields = make_fields(layout, {})

local expert_unterminated = ProtoExpert.new("qvel.text_unterminated", "Text has no NUL in its "
  .. "field: a receiver reads it cut to the field's limit", expert.group.MALFORMED,
  expert.severity.WARN)
local expert_header = ProtoExpert.new("qvel.header_not_zero", "List header is not zero: a "
  .. "receiver ignores it", expert.group.PROTOCOL, expert.severity.NOTE)
local expert_no_identity = ProtoExpert.new("qvel.no_identity", "Station identity with a zero "
  .. "first group: the server drops this record", expert.group.PROTOCOL, expert.severity.WARN)
qvel.experts = {expert_unterminated, expert_header, expert_no_identity}

qvel.prefs.port = Pref.uint("TCP port", DEFAULT_PORT, "The TCP port of the hub's servers")
qvel.prefs.desegment = Pref.bool("Reassemble records split across TCP segments", true,
  "Collect each 1060-byte record from as many TCP segments as it takes")

-- "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, of a GUID in the Windows layout.
local function guid_text(range)
  local tail = {}
  for i = 8, 15 do
    tail[#tail + 1] = string.format("%02x", range(i, 1):uint())
  end
  return string.format("%08x-%04x-%04x-%s-%s", range(0, 4):le_uint(), range(4, 2):le_uint(),
    range(6, 2):le_uint(), table.concat(tail, "", 1, 2), table.concat(tail, "", 3, 8))
end

-- The code units before the first NUL, at most capacity - 1 of them, as UTF-8 (a lone
-- surrogate reads as U+FFFD); and whether a NUL was found inside the field. le_ustring, for
-- TvbRange:string(ENC_UTF_16) gives back as many bytes as the UTF-16 took, cutting or padding
-- the UTF-8 text.
local function field_text(range, capacity)
  local units = 0
  while units < capacity and range(2 * units, 2):le_uint() ~= 0 do
    units = units + 1
  end
  local terminated = units < capacity
  if not terminated then units = capacity - 1 end
  if units == 0 then return "", terminated end
  return range(0, 2 * units):le_ustring(), terminated
end

local function all_zero(range)
  for i = 0, range:len() - 1 do
    if range(i, 1):uint() ~= 0 then return false end
  end
  return true
end

local function add_entries(tree, record, entries)
  for _, entry in ipairs(entries) do
    local kind, at = entry[1], entry[4]
    if kind == "int" then
      local item = tree:add_le(entry.field, record(at, 4))
      local value = record(at, 4):le_int()
      if entry.names == command_names and not command_names[value] then
        item:set_text(entry[3] .. ": task command (" .. value .. ")")
      end
    elseif kind == "guid" then
      tree:add_le(entry.field, record(at, 16))
    elseif kind == "guids" then
      local list = tree:add(record(at, 16 * entry[5]), entry[3])
      for i = 0, entry[5] - 1 do
        local guid = record(at + 16 * i, 16)
        list:add_le(entry.field, guid):set_text(
          string.format("guidReservedList[%d]: %s", i, guid_text(guid)))
      end
    elseif kind == "text" then
      local capacity = entry[5]
      local text, terminated = field_text(record(at, 2 * capacity), capacity)
      local item = tree:add(entry.field, record(at, 2 * capacity), text)
      if not terminated then item:add_proto_expert_info(expert_unterminated) end
    elseif kind == "header" then
      local item = tree:add(entry.field, record(at, entry[5]))
      if not all_zero(record(at, entry[5])) then item:add_proto_expert_info(expert_header) end
    else
      add_entries(tree:add(entry.field, record(at, entry[5])), record, entry[6])
    end
  end
end

-- What the receiver makes of the record: a peripheral kind other than 0 decides over nCmd.
local function summary(record)
  local cmd, kind = record(0, 4):le_int(), record(56, 4):le_int()
  if kind == 1 then return "Matrix switcher command" end
  if kind == 2 then return "Satellite receiver command" end
  if kind ~= 0 then return "Peripheral command of kind " .. kind end
  local text = command_names[cmd] or ("Task command " .. cmd)
  if cmd == 39 then
    return text .. " names=\"" .. field_text(record(408, 100), 50) .. "\""
  end
  if not all_zero(record(8, 16)) then text = text .. " device=" .. guid_text(record(8, 16)) end
  return text
end

local records_in_packet = 0
local registered_port = DEFAULT_PORT

local function dissect_record(tvb, pinfo, tree)
  local record = tvb(0, RECORD_SIZE)
  local text = summary(record)
  pinfo.cols.protocol = "QVEL"
  if records_in_packet == 0 then
    pinfo.cols.info = text
  else
    pinfo.cols.info:append(", " .. text)
  end
  records_in_packet = records_in_packet + 1

  local root = tree:add(qvel, record)
  local to_server = pinfo.dst_port == registered_port
  root:append_text(", " .. text .. (to_server and " (to the server)" or " (from the server)"))
  add_entries(root, record, layout)
  if to_server and record(8, 4):le_uint() == 0 then
    root:add_proto_expert_info(expert_no_identity)
  end
  return RECORD_SIZE
end

local function record_length()
  return RECORD_SIZE
end

function qvel.dissector(tvb, pinfo, tree)
  records_in_packet = 0
  dissect_tcp_pdus(tvb, tree, RECORD_SIZE, record_length, dissect_record, qvel.prefs.desegment)
  return tvb:len()
end

local tcp_port = DissectorTable.get("tcp.port")
tcp_port:add(registered_port, qvel)

function qvel.prefs_changed()
  if qvel.prefs.port ~= registered_port then
    tcp_port:remove(registered_port, qvel)
    registered_port = qvel.prefs.port
    tcp_port:add(registered_port, qvel)
  end
end
