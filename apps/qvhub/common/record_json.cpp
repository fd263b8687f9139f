// The records as JSON.
#include "apps/qvhub/common/record_json.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/text_field.h>

#include "apps/qvhub/common/json_text.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- writing

template <std::size_t N>
std::string Text(const char16_t (&field)[N]) {
  return GetText(field);
}

ordered_json PortInfoToJson(const tagMatrixPortInfo& p) {
  ordered_json j;
  j["szText1"] = Text(p.szText1);
  j["guidId1"] = qv::GuidToText(p.guidId1);
  j["nValue1"] = p.nValue1;
  j["nValue2"] = p.nValue2;
  j["szText2"] = Text(p.szText2);
  j["szText3"] = Text(p.szText3);
  j["guidId2"] = qv::GuidToText(p.guidId2);
  return j;
}

// ---- reading

// Reads the members of one JSON object, each at most once, and finds the keys it never asked for.
class ObjectReader {
 public:
  ObjectReader(const json& value, std::string path, std::string* error)
      : value_(value), path_(std::move(path)), error_(error) {
    if (!value_.is_object()) Fail(path_.empty() ? "the JSON value" : path_, "not a JSON object");
  }

  bool ok() const { return ok_; }

  void Int(const char* key, std::int32_t* out) {
    const json* member = Member(key);
    if (member == nullptr) return;
    if (!member->is_number_integer()) return Fail(Path(key), "not a whole number");
    if (member->is_number_unsigned()) {
      const auto v = member->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return Fail(Path(key), "outside the 32-bit range");
      *out = static_cast<std::int32_t>(v);
      return;
    }
    const auto v = member->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
      return Fail(Path(key), "outside the 32-bit range");
    *out = static_cast<std::int32_t>(v);
  }

  void Guid(const char* key, GUID* out) {
    const json* member = Member(key);
    if (member != nullptr) ReadGuid(*member, Path(key), out);
  }

  template <std::size_t N>
  void Text(const char* key, char16_t (&field)[N]) {
    const json* member = Member(key);
    if (member == nullptr) return;
    if (!member->is_string()) return Fail(Path(key), "not a text");
    const std::u16string units = qv::Utf8ToUtf16(member->get_ref<const std::string&>());
    if (units.find(u'\0') != std::u16string::npos) return Fail(Path(key), "holds a NUL character");
    if (units.size() > N - 1) {
      return Fail(Path(key), "longer than " + std::to_string(N - 1) + " characters (UTF-16 units)");
    }
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy(units.begin(), units.end(), field);
  }

  void Object(const char* key, const std::function<void(ObjectReader&)>& read) {
    const json* member = Member(key);
    if (member == nullptr) return;
    ObjectReader inner(*member, Path(key), error_);
    if (inner.ok()) read(inner);
    if (inner.ok()) inner.Finish();
    if (!inner.ok()) ok_ = false;
  }

  template <std::size_t N>
  void GuidArray(const char* key, GUID (&out)[N]) {
    const json* member = Member(key);
    if (member == nullptr) return;
    if (!member->is_array() || member->size() != N) {
      return Fail(Path(key), "not an array of " + std::to_string(N) + " GUIDs");
    }
    for (std::size_t i = 0; i < N && ok_; ++i) {
      ReadGuid((*member)[i], Path(key) + "[" + std::to_string(i) + "]", &out[i]);
    }
  }

  // Refuses the keys that no reader asked for.
  void Finish() {
    if (!ok_) return;
    for (const auto& [key, member] : value_.items()) {
      if (asked_.count(key) == 0) return Fail(Path(key.c_str()), "unknown key");
    }
  }

 private:
  const json* Member(const char* key) {
    asked_.insert(key);
    if (!ok_) return nullptr;
    const auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
  }

  void ReadGuid(const json& member, const std::string& path, GUID* out) {
    if (!member.is_string()) return Fail(path, "not a GUID text");
    const auto guid = qv::GuidFromText(member.get_ref<const std::string&>());
    if (!guid) return Fail(path, "not a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
    *out = *guid;
  }

  std::string Path(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  void Fail(const std::string& where, const std::string& what) {
    if (ok_) *error_ = where + ": " + what;
    ok_ = false;
  }

  const json& value_;
  std::string path_;
  std::string* error_;
  std::set<std::string, std::less<>> asked_;
  bool ok_ = true;
};

void ReadMatrixPara(ObjectReader& r, tagMatrixSendAndREVPara* p) {
  r.Int("nMatrixValue1", &p->nMatrixValue1);
  r.Int("nMatrixValue2", &p->nMatrixValue2);
  r.Object("portInfo", [p](ObjectReader& port) {
    port.Text("szText1", p->portInfo.szText1);
    port.Guid("guidId1", &p->portInfo.guidId1);
    port.Int("nValue1", &p->portInfo.nValue1);
    port.Int("nValue2", &p->portInfo.nValue2);
    port.Text("szText2", p->portInfo.szText2);
    port.Text("szText3", p->portInfo.szText3);
    port.Guid("guidId2", &p->portInfo.guidId2);
  });
  r.Object("pointList", [p](ObjectReader& list) {
    list.Text("szText", p->pointList.szText);
    list.Int("nValue", &p->pointList.nValue);
  });
}

void ReadSatRecvPara(ObjectReader& r, tagSatRecvSendAndRevPara* p) {
  r.Int("nSatValue1", &p->nSatValue1);
  r.Int("nSatValue2", &p->nSatValue2);
  r.Object("recvInfo", [p](ObjectReader& info) {
    info.Text("szText1", p->recvInfo.szText1);
    info.Guid("guidId", &p->recvInfo.guidId);
    info.Int("nValue", &p->recvInfo.nValue);
    info.Text("szText2", p->recvInfo.szText2);
  });
  r.Object("extraInfo", [p](ObjectReader& extra) {
    extra.Text("szText", p->extraInfo.szText);
    extra.Int("nValue", &p->extraInfo.nValue);
  });
}

// Reads the top-level object with read, then refuses unknown keys.
bool ReadTop(const json& value, std::string* error,
             const std::function<void(ObjectReader&)>& read) {
  ObjectReader reader(value, "", error);
  if (reader.ok()) read(reader);
  reader.Finish();
  return reader.ok();
}

}  // namespace

ordered_json MatrixParaToJson(const tagMatrixSendAndREVPara& para) {
  ordered_json j;
  j["nMatrixValue1"] = para.nMatrixValue1;
  j["nMatrixValue2"] = para.nMatrixValue2;
  j["portInfo"] = PortInfoToJson(para.portInfo);
  j["pointList"] = {{"szText", Text(para.pointList.szText)}, {"nValue", para.pointList.nValue}};
  return j;
}

ordered_json SatRecvParaToJson(const tagSatRecvSendAndRevPara& para) {
  ordered_json j;
  j["nSatValue1"] = para.nSatValue1;
  j["nSatValue2"] = para.nSatValue2;
  ordered_json info;
  info["szText1"] = Text(para.recvInfo.szText1);
  info["guidId"] = qv::GuidToText(para.recvInfo.guidId);
  info["nValue"] = para.recvInfo.nValue;
  info["szText2"] = Text(para.recvInfo.szText2);
  j["recvInfo"] = std::move(info);
  ordered_json extra;
  extra["szText"] = Text(para.extraInfo.szText);
  extra["nValue"] = para.extraInfo.nValue;
  j["extraInfo"] = std::move(extra);
  return j;
}

ordered_json RecordToJson(const tagQVELCTaskCmdInfo& record) {
  ordered_json j;
  j["nCmd"] = record.nCmd;
  j["nReserved"] = record.nReserved;
  j["guidDevice"] = qv::GuidToText(record.guidDevice);
  j["guidReserved"] = qv::GuidToText(record.guidReserved);
  j["guidTask"] = qv::GuidToText(record.guidTask);
  j["nPheCmdType"] = record.nPheCmdType;
  j["matrixPara"] = MatrixParaToJson(record.matrixPara);
  j["satRecvPara"] = SatRecvParaToJson(record.satRecvPara);
  ordered_json list = ordered_json::array();
  for (const GUID& guid : record.guidReservedList)
    list.push_back(qv::GuidToText(guid));
  j["guidReservedList"] = std::move(list);
  return j;
}

namespace {

// Writes one object's members in order: each key after the first takes its comma.
class MemberWriter {
 public:
  explicit MemberWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  ~MemberWriter() { out_->push_back('}'); }
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  std::string* Key(std::string_view key) {
    if (!first_) out_->push_back(',');
    first_ = false;
    out_->push_back('"');
    out_->append(key);
    out_->append("\":");
    return out_;
  }
  void Int(std::string_view key, std::int32_t value) { json_text::AppendInt(Key(key), value); }
  void Guid(std::string_view key, const GUID& guid) { json_text::AppendGuid(Key(key), guid); }
  template <std::size_t N>
  void Text(std::string_view key, const char16_t (&field)[N]) {
    json_text::AppendUtf16String(Key(key), field, N);
  }

 private:
  std::string* out_;
  bool first_ = true;
};

}  // namespace

void AppendRecordJson(std::string* out, const tagQVELCTaskCmdInfo& record) {
  MemberWriter top(out);
  top.Int("nCmd", record.nCmd);
  top.Int("nReserved", record.nReserved);
  top.Guid("guidDevice", record.guidDevice);
  top.Guid("guidReserved", record.guidReserved);
  top.Guid("guidTask", record.guidTask);
  top.Int("nPheCmdType", record.nPheCmdType);
  {
    const tagMatrixSendAndREVPara& m = record.matrixPara;
    MemberWriter matrix(top.Key("matrixPara"));
    matrix.Int("nMatrixValue1", m.nMatrixValue1);
    matrix.Int("nMatrixValue2", m.nMatrixValue2);
    {
      MemberWriter port(matrix.Key("portInfo"));
      port.Text("szText1", m.portInfo.szText1);
      port.Guid("guidId1", m.portInfo.guidId1);
      port.Int("nValue1", m.portInfo.nValue1);
      port.Int("nValue2", m.portInfo.nValue2);
      port.Text("szText2", m.portInfo.szText2);
      port.Text("szText3", m.portInfo.szText3);
      port.Guid("guidId2", m.portInfo.guidId2);
    }
    MemberWriter points(matrix.Key("pointList"));
    points.Text("szText", m.pointList.szText);
    points.Int("nValue", m.pointList.nValue);
  }
  {
    const tagSatRecvSendAndRevPara& s = record.satRecvPara;
    MemberWriter sat(top.Key("satRecvPara"));
    sat.Int("nSatValue1", s.nSatValue1);
    sat.Int("nSatValue2", s.nSatValue2);
    {
      MemberWriter info(sat.Key("recvInfo"));
      info.Text("szText1", s.recvInfo.szText1);
      info.Guid("guidId", s.recvInfo.guidId);
      info.Int("nValue", s.recvInfo.nValue);
      info.Text("szText2", s.recvInfo.szText2);
    }
    MemberWriter extra(sat.Key("extraInfo"));
    extra.Text("szText", s.extraInfo.szText);
    extra.Int("nValue", s.extraInfo.nValue);
  }
  std::string* list = top.Key("guidReservedList");
  list->push_back('[');
  for (std::size_t i = 0; i < std::size(record.guidReservedList); ++i) {
    if (i > 0) list->push_back(',');
    json_text::AppendGuid(list, record.guidReservedList[i]);
  }
  list->push_back(']');
}

bool RecordFromJson(const json& value, tagQVELCTaskCmdInfo* out, std::string* error) {
  *out = tagQVELCTaskCmdInfo{};
  return ReadTop(value, error, [out](ObjectReader& r) {
    r.Int("nCmd", &out->nCmd);
    r.Int("nReserved", &out->nReserved);
    r.Guid("guidDevice", &out->guidDevice);
    r.Guid("guidReserved", &out->guidReserved);
    r.Guid("guidTask", &out->guidTask);
    r.Int("nPheCmdType", &out->nPheCmdType);
    r.Object("matrixPara", [out](ObjectReader& m) { ReadMatrixPara(m, &out->matrixPara); });
    r.Object("satRecvPara", [out](ObjectReader& s) { ReadSatRecvPara(s, &out->satRecvPara); });
    r.GuidArray("guidReservedList", out->guidReservedList);
  });
}

bool MatrixParaFromJson(const json& value, tagMatrixSendAndREVPara* out, std::string* error) {
  *out = tagMatrixSendAndREVPara{};
  return ReadTop(value, error, [out](ObjectReader& r) { ReadMatrixPara(r, out); });
}

bool SatRecvParaFromJson(const json& value, tagSatRecvSendAndRevPara* out, std::string* error) {
  *out = tagSatRecvSendAndRevPara{};
  return ReadTop(value, error, [out](ObjectReader& r) { ReadSatRecvPara(r, out); });
}
