// The process entry: hand the main thread to the service dispatcher. Arguments are ignored.
namespace keso {
int service_entry();
}

int main() { return keso::service_entry(); }
