#pragma once
// How a kind of data is shown in the display's views. The display asks every handler it holds
// (made from the ids of DataDisplayHandlerFactory) on each show and hide of a data item in a view,
// tells them when a view goes away, and asks them for the options panel of a data item in a view.
#include <memory>

class QWidget;

namespace Kestrion
{
	class Data;

	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	class DataDisplayHandler
	{
	public:
		virtual ~DataDisplayHandler() = default;
		virtual bool handlesType(const Data* data) const = 0;
		virtual bool canBeShownInView(const Data* data, const GUI::View& view) const = 0;
		virtual void show(Data* data, GUI::View& view) = 0;
		virtual void hide(Data* data, GUI::View& view) = 0;
		virtual void onViewDeleted(GUI::View& view) = 0;
		/// A new panel editing how the data is shown in the view, or null.
		virtual std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const = 0;
	};
}
