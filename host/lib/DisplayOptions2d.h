#pragma once
// How an image set is shown in 2D views: opacity and intensity window. The stand-in keeps the
// values the views read; a window of width 0 means "not set yet", and the slice renderer then
// stretches each frame's own intensity range over black to white. The masking mode says how views
// treat pixels outside a frame's mask (0: shown as they are, 1: dimmed, 2: hidden). Every change
// of a value is announced with the component itself.
#include "frame/sdk/Parameter.h"
#include "host/lib/DataComponent.h"

#include <Eigen/Core>

#include <vector>

namespace Kestrion
{
	class SharedImageSet;

	class DisplayOptions2d : public DataComponent<DisplayOptions2d>
	{
	public:
		DisplayOptions2d();
		/// The defaults; the set is not looked at.
		explicit DisplayOptions2d(const SharedImageSet&)
			: DisplayOptions2d()
		{
		}
		DisplayOptions2d(const DisplayOptions2d& other);
		DisplayOptions2d& operator=(const DisplayOptions2d& other);
		bool operator==(const DisplayOptions2d& other) const;

		std::string id() const override { return "DisplayOptions2d"; }

		double alpha() const { return p_alpha; }
		void setAlpha(double alpha) { p_alpha.setValue(alpha); }
		/// Intensity window: centre and width; a width of 0 means the frame's own range.
		double windowLevel() const { return p_level; }
		double windowWidth() const { return p_window; }
		void setWindowing(double level, double width);
		int maskingMode() const { return p_maskingMode; }
		void setMaskingMode(int mode) { p_maskingMode.setValue(mode); }

		Parameter<double> p_alpha{"alpha", 1.0, this};
		Parameter<double> p_level{"level", 0.0, this};
		Parameter<double> p_window{"window", 0.0, this};
		Parameter<int> p_maskingMode{"maskingMode", 0, this};

		/// Colours (RGBA, 0 to 1) the window maps onto from its low to its high end; empty for
		/// grey values. Not a setting: views that show a weight or label image set it.
		std::vector<Eigen::Vector4d> transferFunction;

		/// Emitted after any value changed.
		SignalImpl<false, DisplayOptions2d*> signalOptionsChanged;

	private:
		void forwardChanges();
	};
}
