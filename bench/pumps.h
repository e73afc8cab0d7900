// Entry points of the runner's helper modes (see pumps.cpp).
#pragma once

namespace bench {
int server_pump_main(int argc, char** argv);  // run as "lqrduxel"
int responder_main(int argc, char** argv);    // varn-bench --responder
}  // namespace bench
