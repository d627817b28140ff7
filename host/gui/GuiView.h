#pragma once
// The host's abstraction of one view of the display and of the display itself, as data display
// handlers and controllers see them. A view may carry a GL view (slice or volume view) that draws
// its data and objects; the display repaints its views on refresh().
namespace Kestrion
{
	class GlView;
}

namespace Kestrion::GUI
{
	class View
	{
	public:
		virtual ~View() = default;
		/// The GL view drawing this view's content; null for views without one.
		virtual GlView* glView() const = 0;
		/// Asks for a repaint at the next opportunity.
		virtual void requestUpdate() = 0;
	};

	class DisplayBase
	{
	public:
		virtual ~DisplayBase() = default;
		/// Repaints every view.
		virtual void refresh() = 0;
	};
}
