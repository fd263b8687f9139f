#include "apps/qvhub/log/log_directory.h"

#include <sys/stat.h>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/db/db_uri.h>
#include <qvelsocketctrl/platform/home.h>
#include "apps/qvhub/common/command.h"

int StationLogDirectory(const HostOptions& options, std::string* dir) {
  if (const int status = ApplyHome(options); status != kExitOk) return status;
  const std::string& uri = options.db.empty() ? EarlierHostOptions().db : options.db;
  DBsSetNode node;
  std::string error;
  if (!DbUriToSetNode(uri, &node, &error)) return Report(kExitUsage, error);
  if (node.nDBType == kDbTypeSqlite) {
    const std::string file =
        node.strDatabase.empty() ? qv::DefaultDatabasePath() : node.strDatabase;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      *dir = qv::DefaultLogDirectory();
      return kExitOk;
    }
  }
  CQVELCDBControl db;
  if (const int status = OpenDatabase(options, &db); status != kExitOk) return status;
  SQVELCParamInfo info;
  if (db.GetQVELCParamInfo(&info) == 0) {
    return Report(kExitFailure, "cannot read the log folder from the device database " +
                                    DescribeSetNode(node) + ": " + db.LastStatus().message);
  }
  *dir = info.strLogPath.empty() ? qv::DefaultLogDirectory() : info.strLogPath;
  if (dir->back() != '/') *dir += '/';
  return kExitOk;
}
