// The update server the tool talks to by default. Both base URLs end in the
// request path "/cgi/u".
#pragma once

constexpr char kDefaultServerHost[] = "updates.corvanta.example";
constexpr char kDefaultHttpUrl[] = "http://updates.corvanta.example/cgi/u";
constexpr char kDefaultHttpsUrl[] = "https://updates.corvanta.example/cgi/u";
