#include <cstdio>

int main() {
  std::puts("usage: trovana-cli [--dry-run] [--json] [SETTINGS.json]");
  return 0;
}
