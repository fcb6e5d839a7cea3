// The window on the demo board recording to argv[1], started by Run at once: the program a
// recording test kills. Its log comes on standard output, as the program's does.
#include <QApplication>
#include <QPushButton>

#include "DemoLibrary.h"
#include "TForm1.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  QApplication app(argc, argv);
  DemoLibrary lib;
  if (!lib.Loaded()) return 3;
  TForm1 form(lib.Api(), 0);
  form.RecordTo(argv[1]);
  form.show();
  form.Button1->click();
  return QApplication::exec();
}
