// The message record and its device parameter records as JSON objects, with the field names of
// the record, nested as in the record. Writing puts every field; reading takes a missing field as
// its default and refuses an unknown key, a value of the wrong type, a number outside 32 bits, a
// text longer than its field and a malformed GUID, naming the field.
// Pure functions: any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include <qvelsocketctrl/records.h>

// GUIDs as 36-character lower-case text; texts as UTF-8 (a code unit that is not valid UTF-16
// becomes U+FFFD).
nlohmann::ordered_json RecordToJson(const tagQVELCTaskCmdInfo& record);
// The same object as RecordToJson, dumped (the bytes of DumpEvent), appended to *out without a
// tree in between: what a station host prints per record.
void AppendRecordJson(std::string* out, const tagQVELCTaskCmdInfo& record);
nlohmann::ordered_json MatrixParaToJson(const tagMatrixSendAndREVPara& para);
nlohmann::ordered_json SatRecvParaToJson(const tagSatRecvSendAndRevPara& para);

// Each fills *out (which starts from the record's defaults) and returns true, or returns false
// with *error naming the field and the problem ("matrixPara.portInfo.szText1: longer than 49
// characters"); *out is then unspecified.
bool RecordFromJson(const nlohmann::json& value, tagQVELCTaskCmdInfo* out, std::string* error);
bool MatrixParaFromJson(const nlohmann::json& value, tagMatrixSendAndREVPara* out,
                        std::string* error);
bool SatRecvParaFromJson(const nlohmann::json& value, tagSatRecvSendAndRevPara* out,
                         std::string* error);
