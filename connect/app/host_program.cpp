/*
 * Picks the helper's path, testing only the candidate beside the app for being executable; the
 * environment's value and the installed path are returned as they stand.
 */
#include "host_program.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tavlin::connect::app {

QString hostProgram() {
  const QString given = qEnvironmentVariable("TAVLIN_DIRECT_HOST");
  if (!given.isEmpty()) return given;
  const QDir here(QCoreApplication::applicationDirPath());
  const QString beside = here.filePath("tavlin-direct-host");
  if (QFileInfo(beside).isExecutable()) return beside;
  return QDir::cleanPath(here.filePath("../libexec/tavlin-connect/tavlin-direct-host"));
}

}  // namespace tavlin::connect::app
