/*
 * Keeps two editable boxes and a cost plot in step with a reconstruction. Data runs both ways:
 * changes of the volume reach the boxes through refreshBox with the box signal blocked, and edits
 * of a box go back through boxDescriptor to the algorithm. Without that block a refresh would
 * count as an edit and be written back. init may run again: it replaces the boxes but keeps the
 * plot view, the check box and the connections to the algorithm, which m_connected guards. The
 * views hold plain pointers to the boxes, so these are taken out before they are deleted.
 */
#include "gui/ReconstructionAlgorithmController.h"

#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/Manipulators.h"
#include "host/gui/Plots.h"
#include "host/lib/ImageDescriptor.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/GlProjectiveObject.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "solvers/LoggingHandler.h"
#include "solvers/Solver.h"

#include <QCheckBox>
#include <QVBoxLayout>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.Reconstruction";
		const Eigen::Vector4d volumeColor(1, 1, 0, 1);
		const Eigen::Vector4d outerRegionColor(1, 1, 1, 1);

		/// The state of one curve of the cost plot.
		struct CostCurve
		{
			int plotId = 0;
			bool made = false;
		};
	}

	ReconstructionAlgorithmController::ReconstructionAlgorithmController(ReconstructionAlgorithm* algorithm)
		: DefaultAlgorithmController(algorithm, QString(), true, false)
		, m_algorithm(algorithm)
	{
		m_showBoxes = true;
		if (!m_algorithm)
			return;
		// Held until the constructor returns, so that filling in the defaults is not announced
		// through this signal.
		SignalBlocker block(m_algorithm->signalParametersChanged, *this);
		// Both defaults depend on the missing problem alone: an algorithm that already has a
		// problem keeps its solver, even if that is "none".
		if (m_algorithm->p_problem.value() == "none")
		{
			m_algorithm->p_problem.setValue(std::string("LeastSquaresProblem"));
			m_algorithm->p_solver.setValue(std::string("FDK"));
		}
	}

	ReconstructionAlgorithmController::~ReconstructionAlgorithmController()
	{
		// The boxes must leave the views while they still exist. The projected box goes first
		// below because it was built on the volume box's annotation.
		removeViewObjects();
		disconnectAllSignals();
		m_projectedBox.reset();
		m_outerBox.reset();
		m_volumeBox.reset();
	}

	GlPlotView* ReconstructionAlgorithmController::plot() const { return m_plotView ? m_plotView->plotView() : nullptr; }

	void ReconstructionAlgorithmController::detachBoxes()
	{
		if (m_boxGroup)
		{
			if (m_volumeBox)
				m_boxGroup->removeObject(m_volumeBox.get());
			if (m_outerBox)
				m_boxGroup->removeObject(m_outerBox.get());
		}
		// Both view pointers are QPointers and turn null when their view is deleted, so a layout
		// that has gone is simply skipped.
		if (m_projectedView && m_projectedBox)
			m_projectedView->glView()->removeObject(m_projectedBox.get());
	}

	void ReconstructionAlgorithmController::removeViewObjects()
	{
		detachBoxes();
		if (m_plotView)
		{
			DisplayWidgetMulti* d = display();
			const auto views = d ? d->allViews() : std::vector<InteractiveView*>{};
			// The plot view may have left the display already, so it is removed only if it is
			// still listed. Without a display the list is empty and d is not touched.
			if (std::find(views.begin(), views.end(), m_plotView.data()) != views.end())
				d->removeView(m_plotView);
			delete m_plotView.data();
		}
	}

	void ReconstructionAlgorithmController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_algorithm)
			return;

		// Only output there is goes to the host: a second init, or one after the output was taken,
		// finds none.
		OwningDataList output = m_algorithm->takeOutput();
		std::vector<std::unique_ptr<Data>> items = output.release();
		// The data model takes over the first item only; whatever remains in the vector is
		// destroyed when init ends.
		if (!items.empty() && mainWindow())
			mainWindow()->dataModel()->add(std::move(items.front()));

		// A later init replaces the boxes of an earlier one.
		detachBoxes();
		auto makeBox = [] {
			auto* box = new GlBox;
			return std::make_unique<Box>(box, new BoxAnnotationManipulator(*box), true);
		};
		// Goes before the volume box is replaced, since it refers to the old box's annotation.
		m_projectedBox.reset();
		m_volumeBox = makeBox();
		m_projectedBox = std::make_unique<GlProjectiveObject>(*m_volumeBox->annotation(), const_cast<SharedImageSet*>(&m_algorithm->measurements()));
		m_outerBox = makeBox();
		m_volumeBox->manipulator()->setAdjustToViewAxis(false);

		DisplayWidgetMulti* d = display();
		m_projectedView = d ? d->view2D(0) : nullptr;
		m_boxGroup = d ? d->viewGroup(0) : nullptr;
		if (m_projectedView)
			m_projectedView->glView()->addObject(m_projectedBox.get());
		if (m_boxGroup)
			m_boxGroup->addObject(m_volumeBox.get());
		if (d)
		{
			d->showMPRViews();
			d->show3DView();
		}
		m_outerBox->annotation()->setVisible(false);
		if (m_boxGroup)
			m_boxGroup->addObject(m_outerBox.get());

		// These two are connected on each init because the boxes are new each time, unlike the
		// algorithm's signals further down.
		m_volumeBox->annotation()->signalChanged.connect(this, [this] { onVolumeBoxEdited(); });
		m_outerBox->annotation()->signalChanged.connect(this, [this] { onOuterRegionBoxEdited(); });

		if (!m_plotView)
		{
			auto* plot = new GlPlotView("iterations", "cost function");
			plot->setGrid(true, false, true, true);
			plot->setLogarithmicAxes(2, false);
			m_plotView = new PlotView(plot, nullptr, false);
			if (d)
				d->addView(m_plotView);
			// Only a solver that logs its cost has a plot to show; until then the views have the room.
			m_plotView->setVisible(false);
		}

		// A later init hooks the current solver again (a further curve) but connects nothing twice.
		if (!m_connected)
			m_algorithm->p_solver.signalValueChanged.connect(this, [this] { hookCostPlot(); });
		// Nothing has changed here: the signal is sent so that hookCostPlot runs for the solver
		// that is already chosen.
		m_algorithm->p_solver.signalValueChanged.emitSignal();

		if (m_algorithm->reconstruction())
		{
			refreshOuterRegionBox();
			refreshVolumeBox();
		}
		if (m_connected)
			return;
		m_connected = true;
		m_algorithm->p_regionOfInterestEnabled.signalValueChanged.connect(this, [this] { refreshVolumeBox(); });
		m_algorithm->signalVolumeChanged.connect(this, [this] {
			refreshOuterRegionBox();
			refreshVolumeBox();
		});
		// The signal stays blocked while the widget updates, so values written back by it cannot
		// call this handler again.
		m_algorithm->signalParametersChanged.connect(this, [this] {
			SignalBlocker block(m_algorithm->signalParametersChanged);
			updatePropertiesWidget();
		});

		m_showBoxesCheck = new QCheckBox(tr("Show bounding boxes"), this);
		m_showBoxesCheck->setChecked(m_showBoxes);
		layout()->addWidget(m_showBoxesCheck, 0);
		// clicked comes from the user's action and not from setChecked, so setting the initial
		// state above triggers nothing.
		connect(m_showBoxesCheck, &QCheckBox::clicked, this, &ReconstructionAlgorithmController::onShowBoxes);
	}

	void ReconstructionAlgorithmController::refreshBox(Box& box, const ImageDescriptorWorld& descriptor, bool volume)
	{
		GlBox& glBox = *box.annotation();
		// What the box shows now is not an edit of the user's.
		SignalBlocker block(glBox.signalChanged);
		box.manipulator()->setDefaultOrientation(descriptor.pixelToWorldMatrix().topLeftCorner<3, 3>());
		const Eigen::Vector4d& color = volume ? volumeColor : outerRegionColor;
		glBox.setColor(color);
		glBox.setCrossSectionColor(color);
		// The translation of matrixToWorld is the centre of the volume, not its corner;
		// boxDescriptor writes the centre back into the same place.
		glBox.setCenter(descriptor.matrixToWorld.block<3, 1>(0, 3));
		glBox.setExtent(descriptor.descriptor.extent());
		glBox.setAxes(descriptor.matrixToWorld.topLeftCorner<3, 3>());
		glBox.updateMesh();
		glBox.setVisible(volume || m_algorithm->p_regionOfInterestEnabled.value());
	}

	void ReconstructionAlgorithmController::refreshVolumeBox()
	{
		if (m_volumeBox)
			refreshBox(*m_volumeBox, m_algorithm->volumeDescriptor(), true);
	}

	void ReconstructionAlgorithmController::refreshOuterRegionBox()
	{
		if (m_outerBox)
			refreshBox(*m_outerBox, m_algorithm->outerRegionVolumeDescriptor(), false);
	}

	// Keeps the number of voxels and changes their size: 200 voxels along an edge of 300 have a
	// spacing of 1.5, and pulling the edge to 400 makes it 2. On failure `out` is left untouched
	// and a warning is logged.
	bool ReconstructionAlgorithmController::boxDescriptor(const Box& box, const ImageDescriptorWorld& current, ImageDescriptorWorld& out) const
	{
		const GlBox& glBox = *box.annotation();
		const Eigen::Vector3i dimensions = current.descriptor.dimensions();
		// Checked before the division below, which would otherwise divide by zero.
		if ((dimensions.array() < 1).any())
		{
			Log::log(Log::Warning, logCategory, "The volume has no voxels to resize: the box edit is ignored.");
			return false;
		}
		const Eigen::Vector3d spacing = glBox.extent().cwiseQuotient(dimensions.cast<double>());
		if (!spacing.allFinite() || (spacing.array() <= 0.0).any() || !glBox.center().allFinite())
		{
			Log::log(Log::Warning, logCategory, "A box without extent along an axis gives no voxel size: the box edit is ignored.");
			return false;
		}
		out = current;
		out.descriptor.spacing = spacing;
		// The box's axes are the volume's rotation: moving or resizing the box keeps it.
		out.matrixToWorld = Eigen::Matrix4d::Identity();
		out.matrixToWorld.topLeftCorner<3, 3>() = glBox.axes();
		out.matrixToWorld.block<3, 1>(0, 3) = glBox.center();
		return true;
	}

	void ReconstructionAlgorithmController::onVolumeBoxEdited()
	{
		// An initial volume dictates the grid, so edits of this box are then ignored.
		if (m_algorithm->initialVolume())
			return;
		ImageDescriptorWorld d;
		if (boxDescriptor(*m_volumeBox, m_algorithm->volumeDescriptor(), d))
			m_algorithm->setVolumeDescriptor(d, true);
	}

	void ReconstructionAlgorithmController::onOuterRegionBoxEdited()
	{
		// Less strict than for the volume box: the outer region can still be edited without an
		// initial volume or with one of exactly one image.
		if (const SharedImageSet* initial = m_algorithm->initialVolume(); initial && initial->size() != 1)
			return;
		ImageDescriptorWorld d;
		if (boxDescriptor(*m_outerBox, m_algorithm->outerRegionVolumeDescriptor(), d))
			m_algorithm->setOuterRegionVolumeDescriptor(d, true);
	}

	// Runs for each change of the solver and gives the newly hooked one a curve of its own. The
	// first logging handler found is used; a solver without one leaves the plot as it is.
	void ReconstructionAlgorithmController::hookCostPlot()
	{
		if (m_algorithm->p_solver.value() == "none" || !m_algorithm->solver())
			return;
		LoggingHandler* logging = nullptr;
		for (const auto& handler : m_algorithm->solver()->eventHandlers())
			if ((logging = dynamic_cast<LoggingHandler*>(handler.get())))
				break;
		if (!logging)
			return;
		auto curve = std::make_shared<CostCurve>();
		logging->signalValueLogged.connect(this, [this, logging, curve] {
			// Read on the solver's thread, where the list grows; drawn on the GUI thread.
			std::vector<double> values = logging->objectiveValues;
			// With this panel as context, a queued call is dropped if the panel is deleted first.
			// The curve's state is touched only inside the call, on the GUI thread, and so needs
			// no lock.
			QMetaObject::invokeMethod(
				this,
				[this, curve, values = std::move(values)] {
					GlPlotView* costs = plot();
					if (!costs || values.empty())
						return;
					// The first call draws the whole copied list, later ones append its last
					// value: {9} makes the curve, {9, 4} then adds 4.
					if (!curve->made)
					{
						curve->plotId = costs->addPlot2d(values, "r-", false, true).id;
						curve->made = true;
					}
					else
						costs->addValuePlot2d(curve->plotId, values.back());
					if (m_plotView)
					{
						m_plotView->setVisible(true);
						m_plotView->requestUpdate();
					}
				},
				Qt::AutoConnection);
		});
	}

	void ReconstructionAlgorithmController::onShowBoxes(bool show)
	{
		m_showBoxes = show;
		if (m_volumeBox)
			m_volumeBox->setVisible(show);
		// The outer box needs both the switch and an enabled region of interest.
		if (m_outerBox)
			m_outerBox->setVisible(show && m_algorithm->p_regionOfInterestEnabled.value());
		if (DisplayWidgetMulti* d = display())
			for (InteractiveView* view : d->allViews())
				view->requestUpdate();
	}
}
