// A station's events as readable lines: what qvhub server and client print without --json, and
// what qvhub status, links, watch and ctl print from the events of a station's control socket.
// Pure functions: any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The readable form of an event (a JSON object with "event"); it may run over several lines
// (links, station, metrics) and has no newline at its end.
std::string ReadableEvent(const nlohmann::ordered_json& event);

// The readable form's start for an owner notification ("owner 9035 (a message from a
// station)"); a record follows it after ": ".
std::string ReadableOwnerHeading(unsigned msg);

// One line of JSON, with a stray byte of a text replaced rather than ending the program.
std::string DumpEvent(const nlohmann::ordered_json& event);
