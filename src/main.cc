#include "src/core/log.h"
int main() { agent::core::INFO("x"); return 0; }
