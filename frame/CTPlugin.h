#pragma once
// The plug-in object of libKestrionCT: `init` makes the plug-in known to the host.
#include "frame/Repository_KestrionCT.h"
#include "host/lib/KestrionLibPlugin.h"

#include <memory>

namespace Kestrion::CT
{
	class CTPlugin : public KestrionLibPlugin
	{
	public:
		CTPlugin();
		~CTPlugin() override;

		std::string author() const override;
		std::string description() const override;
		std::vector<std::string> dependencies() const override;
		/// Registers everything the plug-in offers; always 0.
		int init() override;

		static const char* id();

		const Repository_KestrionCT* repository() const { return m_repository.get(); }

	private:
		std::unique_ptr<Repository_KestrionCT> m_repository;
	};
}
