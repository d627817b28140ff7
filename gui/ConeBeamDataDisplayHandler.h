#pragma once
// Shows projection sets (image sets carrying a ConeBeamMetadata) in the display: in slice views
// through the host's own slice drawing with the set's DisplayOptions2d, in volume views through one
// ConeBeamGeometryVisualisation per set, shared by every volume view showing it. For volume views
// it offers a panel that edits the set's ConeBeamDisplayOptions.
#include "host/core/SignalConnection.h"
#include "host/gui/DataDisplayHandler.h"

#include <memory>
#include <set>
#include <unordered_map>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometryVisualisation;

	class ConeBeamDataDisplayHandler : public DataDisplayHandler, public SignalReceiver
	{
	public:
		/// The id under which the plug-in registers the handler.
		static constexpr const char* handlerId = "Kestrion.CT.ConeBeamDataDisplayHandler";

		struct DisplayInfo
		{
			std::unique_ptr<ConeBeamGeometryVisualisation> visualisation;
			std::set<GUI::View*> views;
		};

		ConeBeamDataDisplayHandler();
		~ConeBeamDataDisplayHandler() override;

		bool handlesType(const Data* data) const override;
		bool canBeShownInView(const Data* data, const GUI::View& view) const override;
		void show(Data* data, GUI::View& view) override;
		void hide(Data* data, GUI::View& view) override;
		void onViewDeleted(GUI::View& view) override;
		std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const override;

		/// Forgets a deleted set; its visualisation leaves every volume view first.
		void onConeBeamDataDeleted(const Data* data);

		/// The record of a set, or null when the handler has not shown it.
		const DisplayInfo* displayInfo(const Data* data) const;

	private:
		void erase(std::unordered_map<const Data*, DisplayInfo>::iterator entry);

		std::unordered_map<const Data*, DisplayInfo> m_shown;
	};
}
