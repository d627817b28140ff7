#pragma once
// Which plug-in owns which registration. Host registries keep function objects, factories and
// handlers whose code lives in a plug-in library; once that library is unloaded they must be gone,
// or the next call (or their destructor) jumps into unmapped code. The plug-in loader therefore
// names the plug-in whose `init` runs; every registry stamps its entries with that owner and drops
// them when the loader retires the plug-in, before the library is closed.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Kestrion::PluginRegistrations
{
	/// The plug-in whose registrations are being made; empty outside a plug-in's `init`
	/// (registrations of the host itself, or of a test, are never dropped).
	const std::string& currentOwner();

	/// Names the owner for its lifetime (scopes nest).
	class OwnerScope
	{
	public:
		explicit OwnerScope(std::string owner);
		~OwnerScope();
		OwnerScope(const OwnerScope&) = delete;
		OwnerScope& operator=(const OwnerScope&) = delete;

	private:
		std::string m_previous;
	};

	/// A registry announces its name, how to drop the entries of one owner and how to count them;
	/// returns a handle for removeRegistry.
	int addRegistry(std::string name, std::function<void(const std::string& owner)> dropOwner, std::function<size_t(const std::string& owner)> countOwner);
	void removeRegistry(int handle);
	/// Drops every registration of `owner` in every registry.
	void dropOwner(const std::string& owner);

	/// Registries holding entries of `owner`, with the number of entries, in registry order.
	std::vector<std::pair<std::string, size_t>> summary(const std::string& owner);

	/// Counts every change of any host registry; tests use it to see that nothing was touched.
	void noteChange();
	unsigned long changeCount();
}
