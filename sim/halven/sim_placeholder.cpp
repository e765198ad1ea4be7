// placeholder
namespace dornak::sim {}
