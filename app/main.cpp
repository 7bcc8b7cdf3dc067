/*
 * Copies argv, program name first, into strings and returns start::run's result.
 */
#include "app/start.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  return quillvane_lib::start::run(std::vector<std::string>(argv, argv + argc));
}
