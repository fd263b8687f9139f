// The database settings as one text (qvhub's --db): "sqlite:PATH" or a libpq URI
// "postgresql://user:password@host:port/dbname?keyword=value", mapped onto DBsSetNode.
// Pure functions: safe to call from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <string>
#include <string_view>

#include <qvelsocketctrl/db/QVELCDBControl.h>

// Fills *node from the text. "sqlite:" alone (or "") is the default file; a relative SQLite
// path is taken from the current folder. URI settings other than host, port, dbname, user and
// password go to strOptions. False with a one-line reason that never repeats the text (it may
// hold a password).
QVEL_EXPORT bool DbUriToSetNode(std::string_view uri, DBsSetNode* node, std::string* error);

// The settings as a URI without the password ("postgresql://user@host:port/db",
// "sqlite:/path"), for messages.
QVEL_EXPORT std::string DescribeSetNode(const DBsSetNode& node);

// The PostgreSQL servers the settings name, each as HOST:PORT, joined by commas
// ("db1:5432,db2:5432" for a multi-host URI, whose ports pair with its hosts, or one port for
// all); a host left out is shown as "(local socket)", libpq's default, a port left out as 5432.
QVEL_EXPORT std::string PostgresServers(const DBsSetNode& node);
