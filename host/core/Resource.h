#pragma once
// The host's resource system: repositories of named byte blocks (shaders, data tables) that
// libraries register, and requests of the form "Repository/Name" routed to them.
#include "host/core/ResourceBuffer.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrion::Resource
{
	class Repository
	{
	public:
		Repository() = default;
		Repository(const Repository&) = delete;
		Repository& operator=(const Repository&) = delete;
		/// Removes the repository from the host, so that no request reaches a destroyed object.
		virtual ~Repository();

		virtual std::string name() const = 0;
		/// Whether the repository holds exactly this bare name (without the repository prefix).
		virtual bool contains(std::string_view name) const = 0;
		virtual std::optional<ByteBuffer> query(std::string_view name) const = 0;
	};

	/// Registers a repository; the host does not take ownership. Adding it twice has no effect.
	void addRepository(Repository* repository);
	void removeRepository(Repository* repository);
	/// Names of the registered repositories, in registration order.
	std::vector<std::string> repositoryNames();
	/// The first registered repository of that name, or null.
	const Repository* repository(std::string_view name);

	/// Resolves "Repository/Name": the part before the first "/" names the repository, the rest is
	/// the resource name. Empty, with an error logged, when either is unknown.
	std::optional<ByteBuffer> query(std::string_view path);
	bool contains(std::string_view path);
}
