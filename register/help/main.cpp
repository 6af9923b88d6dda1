// kasse-help TEXT PDF: lays out the German help text (UTF-8) as the help that F1 opens beside the
// program, page by page on the list writer's 10-point grid.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/pdf/pdf.h"
#include "platform/xbase/codepage.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kasse-help TEXT PDF\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kasse-help: %s cannot be read\n", argv[1]);
    return 1;
  }
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = xbase::utf8_to_cp850(whole.str());

  pdf::MyPdf writer(argv[2]);
  writer.cInfo = "Kasse Hilfe";
  writer.cFont = "F10N";
  if (!writer.Open()) {
    std::fprintf(stderr, "kasse-help: the document cannot be made\n");
    return 1;
  }
  int row = 1 << 20;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (row > writer.grid().rows - 4) {
      writer.NewPage();
      row = 3;
    }
    writer.TextOut(line, 5, row++);
  }
  std::string error;
  if (!writer.Close(&error)) {
    std::fprintf(stderr, "kasse-help: %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  return 0;
}
