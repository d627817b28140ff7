#pragma once
// `kestrion --gl-info`: which OpenGL the host program gets on this machine.
namespace Kestrion::App
{
	/// Creates the host's GL context and prints its vendor, renderer and version; 0 on success,
	/// 1 (with the reason on stderr) when no context can be made.
	int printGlInfo();
}
