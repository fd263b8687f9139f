// The console page's static files, built into qvhub from apps/qvhub/console/page/ (the
// generated page_files_data.cpp), so that the station serves them without reading a file and
// no request leaves it.
// Plain data; safe on any thread.
#pragma once

#include <span>
#include <string_view>

struct PageFile {
  std::string_view path;         // as requested: "/index.html", "/vendor/chart.min.js"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view bytes;
};

std::span<const PageFile> PageFiles();
// The file served at path ("/" is "/index.html"), or null.
const PageFile* FindPageFile(std::string_view path);
