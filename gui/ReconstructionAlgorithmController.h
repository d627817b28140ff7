#pragma once
// The panel of the reconstruction: the generic parameter panel, plus a usable problem and solver
// ("LeastSquaresProblem" with "FDK") for an algorithm that has none, editable boxes of the volume
// and of the outer region in the 3D and slice views (the volume box also drawn into the first 2D
// view through the projections' geometry), a plot of the solver's logged cost over the iterations
// (shown once a solver logs a value), and a "Show bounding boxes" switch. The reconstructed volume
// goes to the host, whose slice views show it when it is made.
//
// A box edit changes the volume's description, deferred to the next compute: the centre and the
// spacing (edge length over the unchanged dimensions) follow the box, and the volume keeps the
// box's axes as its rotation. Edits that would give a voxel size that is not positive are
// refused, and so is every edit while an initial volume fixes the geometry.
//
// The cost values reach the plot on the GUI thread: a solve that runs on another thread hands
// each value over through the event loop.
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/Plots.h"

#include <QPointer>

#include <memory>

class QCheckBox;

namespace Kestrion
{
	class BoxAnnotationManipulator;
	class GlBox;
	class ImageDescriptorWorld;
	template <class T, class M>
	class Interactive;
}

namespace Kestrion::CT
{
	class GlProjectiveObject;
	class ReconstructionAlgorithm;

	class ReconstructionAlgorithmController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		using Box = Interactive<GlBox, BoxAnnotationManipulator>;

		explicit ReconstructionAlgorithmController(ReconstructionAlgorithm* algorithm);
		~ReconstructionAlgorithmController() override;

		void init() override;

		Box* volumeBox() const { return m_volumeBox.get(); }
		Box* outerRegionBox() const { return m_outerBox.get(); }
		GlProjectiveObject* projectedVolumeBox() const { return m_projectedBox.get(); }
		PlotView* plotView() const { return m_plotView; }
		GlPlotView* plot() const;
		QCheckBox* showBoxesCheckBox() const { return m_showBoxesCheck; }
		bool showBoxes() const { return m_showBoxes; }

	private:
		/// Shows the descriptor in the box (silently: the box's edit reaction does not run).
		void refreshBox(Box& box, const ImageDescriptorWorld& descriptor, bool volume);
		void refreshVolumeBox();
		void refreshOuterRegionBox();
		void onVolumeBoxEdited();
		void onOuterRegionBoxEdited();
		/// The descriptor of `current` moved and scaled to the box; false when it cannot be made.
		bool boxDescriptor(const Box& box, const ImageDescriptorWorld& current, ImageDescriptorWorld& out) const;
		void hookCostPlot();
		void onShowBoxes(bool show);
		/// Takes the boxes out of the views they were put into.
		void detachBoxes();
		/// The boxes and the plot view.
		void removeViewObjects();

		bool m_showBoxes = true;
		bool m_connected = false;
		ReconstructionAlgorithm* m_algorithm;
		std::unique_ptr<Box> m_volumeBox;
		std::unique_ptr<Box> m_outerBox;
		std::unique_ptr<GlProjectiveObject> m_projectedBox;
		QPointer<PlotView> m_plotView;
		// Where the objects were put, so that they leave those views whatever became of the layout.
		QPointer<ViewGroup> m_boxGroup;
		QPointer<InteractiveView> m_projectedView;
		QCheckBox* m_showBoxesCheck = nullptr;
	};
}
