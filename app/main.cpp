#include <string>
#include <vector>

#include "app/start.hpp"

int main(int argc, char** argv) {
  return quillvane_lib::start::run(std::vector<std::string>(argv, argv + argc));
}
