namespace dornak::frelmat {}
