#pragma once
// The host's plug-in interface. A plug-in library exports three plain C symbols:
//   PluginBase* kestrionCreatePlugin();      a new plug-in object, owned by the host
//   const char* kestrionPluginId();          the plug-in's identifier
//   const char* kestrionPluginDescriptor;    "<magic>|hostversion=X|buildflags=Y|pluginversion=Z"
// The host reads the descriptor before it creates anything, so that a library built for another
// host is refused without running any of its code beyond its static initialisers.
#include <string>
#include <string_view>
#include <vector>

namespace Kestrion
{
	class ApplicationController;

	namespace PluginDescriptor
	{
		/// First field of every descriptor text.
		inline constexpr std::string_view magic = "__KESTRION_PLUGIN_V2_MAGIC_STRING__";
		/// The host SDK version this host implements; plug-ins built for another one are refused.
		inline constexpr std::string_view hostVersion = "4.4.6";

		/// The value of `key` in a descriptor text ("hostversion" gives "4.4.6"); empty when absent.
		std::string field(std::string_view descriptor, std::string_view key);
		/// Whether the text starts with the magic field.
		bool hasMagic(std::string_view descriptor);
	}

	class PluginBase
	{
	public:
		PluginBase() = default;
		PluginBase(const PluginBase&) = delete;
		PluginBase& operator=(const PluginBase&) = delete;
		virtual ~PluginBase();

		virtual std::string author() const = 0;
		virtual std::string description() const = 0;
		/// Identifiers of the plug-ins that must be initialised before this one.
		virtual std::vector<std::string> dependencies() const { return {}; }
		/// Makes the plug-in known to the host's registries; 0 on success.
		virtual int init() = 0;
		virtual void setApplicationController(ApplicationController&) {}
		/// One line on what the plug-in runs, for the host's listing of plug-ins; empty for none.
		virtual std::string status() const { return {}; }
	};

	/// A file-level object of every plug-in library, built when the library is loaded. It tells the
	/// host which identifier the library announced, before any plug-in object exists.
	class PluginAutoRegistrationGuard
	{
	public:
		using IdFunction = const char* (*)();
		explicit PluginAutoRegistrationGuard(IdFunction id);
		~PluginAutoRegistrationGuard();
		PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
		PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

		/// Identifiers of every library whose guard is alive, in load order.
		static std::vector<std::string> loadedIds();

	private:
		IdFunction m_id;
	};
}

/// Every plug-in library defines a data object `kestrionPluginDescriptor`. A program that links
/// two plug-ins directly (the tests do) sees both under one name; in a section of its own the object
/// is left out of the address sanitizer's one-definition check, which would otherwise abort.
#define KESTRION_PLUGIN_DESCRIPTOR_SECTION __attribute__((section(".data.rel.ro.kestrion_plugin_descriptor")))

extern "C"
{
	using KestrionCreatePluginFunction = Kestrion::PluginBase* (*)();
	using KestrionPluginIdFunction = const char* (*)();
}
