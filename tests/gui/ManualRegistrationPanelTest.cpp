// The X-ray registration's history table, the manual initialisation panel and its mouse
// interaction in a shot view, on a real registration of simulated shots. Pose changes are checked
// against the closed forms: a turn about the frame's camera axis through the pivot, a shift along
// the pivot's ray back to the source, and mesh crossings of an axis-aligned cube.
#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "gui/HistoryEntryTableModel.h"
#include "gui/XRay2D3DRegistrationManualInitializationController.h"
#include "geometry/PointProjection.h"
#include "host/core/LogCapture.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Mesh.h"
#include "projectors/GlProjectiveObject.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/registration/RegistrationFixtures.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::XRay2D3DRegistrationAlgorithm;
	using CT::XRay2D3DRegistrationHistoryEntry;
	using ManualPanel = CT::XRay2D3DRegistrationManualInitializationController;
	using PoseInteraction = ManualPanel::ManualInitializationViewInteraction;

	namespace
	{
		/// A strategy that never initialises: the manual panel only reaches the registration through it.
		class IdleStrategy : public CT::XRay2D3DRegistrationInitialization
		{
		public:
			std::optional<Result> initialize(CT::ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*) override { return std::nullopt; }
			bool canInitialize() const override { return false; }
		};

		Eigen::Matrix4d translationBy(const Eigen::Vector3d& t)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.topRightCorner<3, 1>() = t;
			return m;
		}

		Eigen::Matrix4d turnAbout(const Eigen::Vector3d& axis, double degrees)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
			return m;
		}

		/// The table model with the index maker open, for indexes of rows it does not hold.
		class OpenModel : public CT::internal::HistoryEntryTableModel
		{
		public:
			using HistoryEntryTableModel::HistoryEntryTableModel;
			using HistoryEntryTableModel::createIndex;
		};

		/// A mesh annotation that draws nothing.
		class QuietMesh : public GlMesh
		{
		public:
			using GlMesh::GlMesh;
			void draw(GlView&) override {}
		};

		/// A closed axis-aligned box of twelve triangles.
		Mesh boxMesh(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
		{
			Mesh m;
			for (int k = 0; k < 8; ++k)
				m.addVertex(Eigen::Vector3d(k & 1 ? hi.x() : lo.x(), k & 2 ? hi.y() : lo.y(), k & 4 ? hi.z() : lo.z()));
			const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
			for (const auto& f : faces)
			{
				m.addTriangle(f[0], f[1], f[2]);
				m.addTriangle(f[0], f[2], f[3]);
			}
			return m;
		}

		class RegistrationPanels : public CT::RegistrationTest::RegistrationFixture
		{
		protected:
			void SetUp() override
			{
				RegistrationFixture::SetUp();
				auto volume = phantom(24, 90.0);
				ASSERT_TRUE(volume);
				auto shots = simulateShots(*volume, 3, 24);
				ASSERT_TRUE(shots);
				m_volume = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(volume)));
				m_shots = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(shots)));
				algorithm = std::make_unique<XRay2D3DRegistrationAlgorithm>(*m_shots, *m_volume);
				algorithm->signalGeometryChanged.connect([this] { ++geometryChanges; });
			}
			void TearDown() override
			{
				interaction.reset();
				panel.reset();
				algorithm.reset();
				RegistrationFixture::TearDown();
			}

			CT::ConeBeamGeometry& shotGeometry() { return geometry(*m_shots); }

			void makePanel(ViewGroup* group = nullptr)
			{
				panel = std::make_unique<ManualPanel>(shotGeometry(), nullptr, *window.displayWidget()->view2D(0), group ? *group : *window.displayWidget()->viewGroup(0),
													  strategy, window, *algorithm);
			}

			/// The pose interaction in the display's first 2D view, on shot 1, switched on; the
			/// view shows 1 mm of the shot image per view pixel about the image centre.
			void makeInteraction(int shot = 1)
			{
				ImageView2D& view = *window.displayWidget()->view2D(0);
				view.resize(200, 200);
				GL::ViewState state = view.glView()->viewState();
				state.viewport = Eigen::Vector4i(0, 0, 200, 200);
				state.projection = Eigen::Matrix4d::Identity();
				state.projection(0, 0) = state.projection(1, 1) = 2.0 / 200.0;
				state.modelView = Eigen::Matrix4d::Identity();
				view.glView()->setViewState(state);
				interaction = std::make_unique<PoseInteraction>(view, *algorithm, window, shot);
				QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
				EXPECT_FALSE(interaction->sceneEvent(&space)) << "Space is never taken";
				ASSERT_TRUE(interaction->isActive());
			}

			bool mouse(QEvent::Type type, const QPointF& at, Qt::MouseButton button, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
			{
				QMouseEvent e(type, at, at, at, button, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), modifiers, Qt::MouseEventNotSynthesized);
				return interaction->sceneEvent(&e);
			}

			bool wheel(int notch)
			{
				QWheelEvent e(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
				return interaction->sceneEvent(&e);
			}

			/// The window position of a world point in frame `shot`, shown in the first 2D view.
			QPointF viewPosition(const Eigen::Vector3d& world, int shot)
			{
				const auto u = CT::Utils::project(*m_shots, shot, {world}, ImageMath::TextureCoordinates);
				EXPECT_EQ(u.size(), 1u);
				const Eigen::Vector4d w = CT::Utils::textureToWorldMatrix(*m_shots->get(shot)) * Eigen::Vector4d(u[0].x(), u[0].y(), 0.5, 1.0);
				const Eigen::Vector3d p = window.displayWidget()->view2D(0)->project(w.head<3>());
				return {p.x(), p.y()};
			}

			MainWindowBase window;
			SharedImageSet* m_volume = nullptr;
			SharedImageSet* m_shots = nullptr;
			IdleStrategy strategy;
			std::unique_ptr<XRay2D3DRegistrationAlgorithm> algorithm;
			std::unique_ptr<ManualPanel> panel;
			std::unique_ptr<PoseInteraction> interaction;
			int geometryChanges = 0;
		};
	}

	TEST_F(RegistrationPanels, HistoryTable)
	{
		OpenModel model(algorithm.get(), nullptr);
		EXPECT_EQ(model.columnCount(), 3);
		const QStringList headers{"ID", "Computation Phase", "Comment"};
		for (int c = 0; c < 4; ++c)
			EXPECT_EQ(model.headerData(c, Qt::Horizontal).toString(), headers[std::min(c, 2)]);
		EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
		EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::EditRole).isValid());

		const int before = model.rowCount();
		algorithm->saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::Initialization, "first");
		algorithm->saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::ComputationPhase(5), "odd");
		algorithm->saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::Optimized, "");
		model.update();
		ASSERT_EQ(model.rowCount(), before + 3);
		const int r = before;
		EXPECT_EQ(model.data(model.index(r, 0)).toInt(), algorithm->history()[size_t(r)].id());
		EXPECT_EQ(model.data(model.index(r, 1)).toString(), "Initialization");
		EXPECT_EQ(model.data(model.index(r + 1, 1)).toString(), "Unknown ");
		EXPECT_EQ(model.data(model.index(r + 2, 1)).toString(), "Optimized");
		EXPECT_EQ(model.data(model.index(r, 2)).toString(), "first");
		EXPECT_FALSE(model.data(model.index(r, 2), Qt::EditRole).isValid());
		EXPECT_FALSE(model.data(model.index(r, 3)).isValid());
		if (before > 0)
		{
			EXPECT_EQ(model.data(model.index(0, 1)).toString(), "Original");
		}

		// Only the comment of an existing row takes an edit, and only in the edit role.
		EXPECT_TRUE(model.flags(model.index(r, 2)) & Qt::ItemIsEditable);
		EXPECT_FALSE(model.flags(model.index(r, 1)) & Qt::ItemIsEditable);
		struct Case
		{
			int row, column, role;
			bool accepted;
		};
		for (const Case& c : {Case{r, 2, Qt::EditRole, true}, Case{r, 1, Qt::EditRole, false}, Case{r, 0, Qt::EditRole, false}, Case{r, 2, Qt::DisplayRole, false},
							  Case{model.rowCount(), 2, Qt::EditRole, false}})
		{
			const QModelIndex index = c.row < model.rowCount() ? model.index(c.row, c.column) : model.createIndex(c.row, c.column);
			EXPECT_EQ(model.setData(index, QString::fromUtf8("bemerkung ä"), c.role), c.accepted) << c.row << " " << c.column << " " << c.role;
		}
		EXPECT_EQ(algorithm->history()[size_t(r)].comment(), "bemerkung ä");
		EXPECT_EQ(algorithm->history()[size_t(r + 1)].comment(), "odd");

		// A click selects one cell and loads that row's entry by its id.
		std::unique_ptr<QTableView> table(model.createTableView());
		const double recorded = algorithm->history()[size_t(r)].geometry().reconOffsetX;
		shotGeometry().reconOffsetX = recorded + 12.0;
		table->selectionModel()->select(model.index(r, 1), QItemSelectionModel::ClearAndSelect);
		EXPECT_DOUBLE_EQ(shotGeometry().reconOffsetX, recorded);
		EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectItems);
		EXPECT_EQ(table->selectionMode(), QAbstractItemView::SingleSelection);

		// Two entries with one id (a stored history read back): the row of the later one loads
		// the first entry with that id.
		shotGeometry().reconOffsetX = recorded + 5.0;
		algorithm->saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::Optimized, "later");
		Properties stored;
		algorithm->configuration(&stored);
		stored.subProperties("History")->subPropertiesList().back()->setParam("id", algorithm->history()[size_t(r)].id());
		algorithm->configure(&stored);
		model.update();
		const int last = model.rowCount() - 1;
		ASSERT_EQ(model.data(model.index(last, 0)).toInt(), model.data(model.index(r, 0)).toInt());
		shotGeometry().reconOffsetX = recorded + 20.0;
		table->selectionModel()->select(model.index(last, 2), QItemSelectionModel::ClearAndSelect);
		EXPECT_DOUBLE_EQ(shotGeometry().reconOffsetX, recorded);
	}

	TEST_F(RegistrationPanels, ManualButtonsAndProxy)
	{
		makePanel();
		// The base's slot and no-op operations stay those of a custom panel.
		EXPECT_EQ(panel->name(), "Manual");
		EXPECT_EQ(panel->initializationMode(), 3);
		const Eigen::Matrix4d untouched = shotGeometry().isoMatrix();
		panel->afterInitialization();
		panel->onSceneChanged();
		EXPECT_EQ(shotGeometry().isoMatrix(), untouched);
		QToolButton* translate = panel->translateToolButton();
		QToolButton* rotate = panel->rotateToolButton();
		EXPECT_EQ(panel->gizmo().mode(), 0);
		translate->click();
		EXPECT_EQ(panel->gizmo().mode(), 1);
		rotate->click();
		EXPECT_EQ(panel->gizmo().mode(), 2);
		EXPECT_FALSE(translate->isChecked());
		rotate->click();
		EXPECT_EQ(panel->gizmo().mode(), 0);
		EXPECT_FALSE(translate->isChecked() || rotate->isChecked());

		// The proxy's pose is the inverse iso-matrix; writing it back changes nothing and announces.
		shotGeometry().setIsoMatrix(translationBy({3, -2, 1}) * turnAbout({0.3, 1, 0.2}, 25.0));
		const Eigen::Matrix4d iso = shotGeometry().isoMatrix();
		EXPECT_TRUE(panel->proxy().matrix().isApprox(iso.inverse(), 1e-12));
		const int changes = geometryChanges;
		panel->proxy().setMatrix(panel->proxy().matrix());
		EXPECT_LT((shotGeometry().isoMatrix() - iso).cwiseAbs().maxCoeff(), 1e-12);
		EXPECT_EQ(geometryChanges, changes + 1);
		EXPECT_EQ(panel->proxy().extent(), 5.0 * m_volume->get()->descriptor().extent());

		// A gizmo drag to a pose makes the iso-matrix its inverse.
		translate->click();
		const Eigen::Matrix4d pose = translationBy({10, 0, -4}) * panel->proxy().matrix();
		ASSERT_TRUE(panel->gizmo().dragTo(pose));
		EXPECT_TRUE(shotGeometry().isoMatrix().isApprox(pose.inverse(), 1e-12));

		// Move to center: onto the volume's centre, the orientation never changes.
		shotGeometry().setIsoMatrix(turnAbout({0, 0, 1}, 10.0));
		const Eigen::Matrix4d centred = shotGeometry().isoMatrix();
		QTest::mouseClick(panel->moveToCenterButton(), Qt::LeftButton);
		EXPECT_LT((shotGeometry().isoMatrix() - centred).cwiseAbs().maxCoeff(), 1e-9) << "a centred volume stays";
		Eigen::Matrix4d placed = m_volume->matrixToWorld();
		placed.topRightCorner<3, 1>() = Eigen::Vector3d(6, -3, 2);
		m_volume->setMatrixToWorld(placed);
		QTest::mouseClick(panel->moveToCenterButton(), Qt::LeftButton);
		const Eigen::Matrix4d moved = shotGeometry().isoMatrix().inverse();
		EXPECT_TRUE((moved.topRightCorner<3, 1>().isApprox(Eigen::Vector3d(6, -3, 2), 1e-9)));
		EXPECT_TRUE((moved.topLeftCorner<3, 3>().isApprox(centred.inverse().topLeftCorner<3, 3>(), 1e-9)));

		// Reset: the nested registration's saved geometry before any initialisation ...
		ASSERT_FALSE(algorithm->initializedGeometry());
		const Eigen::Matrix4d kept = algorithm->nestedRegAlg(0)->origGeometry.isoMatrix();
		// The buttons read as what they do, not as a lone minus sign.
		EXPECT_EQ(panel->resetToolButton()->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
		EXPECT_EQ(panel->resetToolButton()->text(), "Reset");
		panel->resetToolButton()->click();
		EXPECT_TRUE(shotGeometry().isoMatrix().isApprox(kept, 1e-12));
		// ... and after one, the geometry saved then, however the volume was moved since.
		shotGeometry().setIsoMatrix(translationBy({2, 2, 2}));
		ASSERT_TRUE(algorithm->initialize());
		const Eigen::Matrix4d initialised = algorithm->initializedGeometry()->isoMatrix();
		shotGeometry().setIsoMatrix(translationBy({-8, 1, 0}));
		const int resets = geometryChanges;
		panel->resetToolButton()->click();
		EXPECT_TRUE(shotGeometry().isoMatrix().isApprox(initialised, 1e-12));
		EXPECT_EQ(geometryChanges, resets + 1);

		panel->setAnnotationsVisible(false);
		EXPECT_FALSE(panel->gizmo().visible());
	}

	TEST_F(RegistrationPanels, RotationCentreAndFaults)
	{
		makePanel();
		GlPoint& point = panel->rotationCenterPoint();
		EXPECT_FALSE(point.visible());
		algorithm->setRotationCenter(Eigen::Vector3d(4, 5, -6));
		ASSERT_TRUE(point.point());
		EXPECT_TRUE(point.point()->isApprox(algorithm->rotationCenter(), 1e-9)) << "followed while hidden";
		EXPECT_FALSE(point.visible());
		panel->showRotationCenterButton()->click();
		EXPECT_TRUE(point.visible());

		// A drag of the point moves the registration's rotation centre.
		auto& manipulator = dynamic_cast<PointBasedAnnotationManipulator&>(panel->rotationCenterManipulator());
		ASSERT_TRUE(manipulator.movePoint(0, Eigen::Vector3d(1, 2, 3)));
		EXPECT_TRUE(algorithm->rotationCenter().isApprox(Eigen::Vector3d(1, 2, 3), 1e-9));

		// A point without position, or a hover, moves nothing.
		const Eigen::Vector3d centre = algorithm->rotationCenter();
		const int changes = geometryChanges;
		point.setPoints({});
		ManipulatorEvent moved;
		panel->onManipulatorEvent(&manipulator, &moved);
		ManipulatorEvent hover;
		hover.kind = ManipulatorEvent::Hovered;
		point.setPoint(Eigen::Vector3d(9, 9, 9));
		panel->onManipulatorEvent(&manipulator, &hover);
		panel->onManipulatorEvent(&manipulator, nullptr);
		EXPECT_EQ(geometryChanges, changes);
		EXPECT_TRUE(algorithm->rotationCenter().isApprox(centre, 1e-12));

		// Shots without cone-beam metadata: logged, nothing changes.
		auto metadata = m_shots->components().take(CT::ConeBeamMetadata::get(*m_shots));
		ASSERT_TRUE(metadata);
		{
			Log::Capture log(Log::Debug);
			panel->resetToolButton()->click();
			QTest::mouseClick(panel->moveToCenterButton(), Qt::LeftButton);
			EXPECT_EQ(log.entries("CT.XRay2D3DRegistration.Controller", Log::Error).size(), 2u);
		}
		EXPECT_EQ(geometryChanges, changes);
		m_shots->components().add(std::unique_ptr<CT::ConeBeamMetadata>(static_cast<CT::ConeBeamMetadata*>(metadata.release())));

		// A view group without a 3D view gets no gizmo, and the buttons still work.
		panel.reset();
		ViewGroup flat(nullptr, false);
		ASSERT_EQ(flat.views().size(), 3u);
		makePanel(&flat);
		for (InteractiveView* v : flat.views())
			EXPECT_EQ(v->glView()->objects().size(), 1u) << "only the rotation-centre point";
		panel->translateToolButton()->click();
		EXPECT_EQ(panel->gizmo().mode(), 1);
		panel.reset();
		for (InteractiveView* v : flat.views())
			EXPECT_TRUE(v->glView()->objects().empty());
	}

	TEST_F(RegistrationPanels, PoseInteractionGestures)
	{
		ImageView2D& view = *window.displayWidget()->view2D(0);
		interaction = std::make_unique<PoseInteraction>(view, *algorithm, window, 1);
		const GlObject* drawing = &interaction->pivotDrawing();
		EXPECT_TRUE(view.glView()->hasObject(drawing));
		EXPECT_FALSE(interaction->pivotAnnotation().visible());
		// Inactive: nothing is taken.
		EXPECT_FALSE(mouse(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton));
		EXPECT_FALSE(wheel(120));
		interaction.reset();
		EXPECT_FALSE(view.glView()->hasObject(drawing)) << "the pivot leaves the view with the interaction";

		makeInteraction(1);
		EXPECT_TRUE(interaction->pivotAnnotation().visible());
		EXPECT_FALSE(mouse(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::ShiftModifier));
		EXPECT_FALSE(mouse(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::AltModifier));
		EXPECT_FALSE(mouse(QEvent::MouseMove, {60, 50}, Qt::LeftButton)) << "no gesture started";

		// A 100 pixel drag to the right with the rotate button: 20 degrees about the camera's y
		// axis through the pivot.
		const CT::ConeBeamGeometry& g = shotGeometry();
		const Eigen::Matrix4d iso0 = g.isoMatrix(), model0 = g.modelMatrix(1, 3);
		const Eigen::Vector3d pivot = interaction->pivotPosition();
		ASSERT_TRUE(mouse(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton));
		EXPECT_FALSE(mouse(QEvent::MouseMove, {50, 50}, Qt::LeftButton)) << "no displacement";
		const int changes = geometryChanges;
		ASSERT_TRUE(mouse(QEvent::MouseMove, {150, 50}, Qt::LeftButton));
		const Eigen::Vector3d cameraY = model0.block<1, 3>(1, 0).transpose();
		const Eigen::Matrix4d expected = iso0 * model0.inverse() * model0 * translationBy(pivot) * turnAbout(cameraY, 20.0) * translationBy(-pivot);
		EXPECT_LT((g.isoMatrix() - expected).cwiseAbs().maxCoeff(), 1e-9);
		EXPECT_EQ(geometryChanges, changes + 1);
		EXPECT_FALSE(mouse(QEvent::MouseButtonRelease, {150, 50}, Qt::MiddleButton)) << "another button's release";
		EXPECT_FALSE(wheel(120)) << "no wheel while a button is held";
		EXPECT_TRUE(mouse(QEvent::MouseButtonRelease, {150, 50}, Qt::LeftButton));

		// A wheel notch: 15 D / 800 along the pivot's ray, towards the source.
		shotGeometry().setIsoMatrix(iso0);
		// Every ray of the frame starts at its source.
		const auto rays = CT::Utils::backproject(*m_shots, 1, {Eigen::Vector2d(0.3, 0.6)}, ImageMath::TextureCoordinates);
		ASSERT_EQ(rays.size(), 1u);
		const Eigen::Vector3d source = rays[0].start();
		const double D = g.sourceDetDistance;
		ASSERT_TRUE(wheel(120));
		const Eigen::Vector3d along = (source - pivot).normalized();
		const Eigen::Matrix4d shifted = iso0 * translationBy(15.0 * D / 800.0 * along);
		EXPECT_LT((g.isoMatrix() - shifted).cwiseAbs().maxCoeff(), 1e-3 * D / 800.0);
	}

	TEST_F(RegistrationPanels, CtrlDragRollsAboutThePivotsRay)
	{
		makeInteraction(1);
		const CT::ConeBeamGeometry& g = shotGeometry();
		const Eigen::Vector3d pivot = interaction->pivotPosition();
		const QPointF c = viewPosition(pivot, 1);
		const QPoint press(qRound(c.x()) + 30, qRound(c.y()));
		const QPoint end(qRound(c.x()), qRound(c.y()) + 30);
		// The right button is neither rotate nor shift in the map: with Ctrl it rolls.
		ASSERT_TRUE(mouse(QEvent::MouseButtonPress, press, Qt::RightButton));
		ASSERT_TRUE(mouse(QEvent::MouseMove, end, Qt::RightButton, Qt::ControlModifier));
		EXPECT_FALSE(mouse(QEvent::MouseMove, press + QPoint(0, 1), Qt::RightButton)) << "without Ctrl nothing matches";
		EXPECT_TRUE(mouse(QEvent::MouseButtonRelease, end, Qt::RightButton));
		// A quarter turn clockwise on the screen (y down) turns the volume by -90 degrees about the
		// ray from the source, with the pivot fixed.
		const Eigen::Matrix4d iso0 = g.isoMatrix();
		ASSERT_TRUE(mouse(QEvent::MouseButtonPress, press, Qt::RightButton));
		ASSERT_TRUE(mouse(QEvent::MouseMove, end, Qt::RightButton, Qt::ControlModifier));
		const Eigen::Matrix4d change = iso0.inverse() * g.isoMatrix();
		EXPECT_TRUE((change * pivot.homogeneous()).head<3>().isApprox(pivot, 1e-9));
		const Eigen::AngleAxisd turned(Eigen::Matrix3d(change.topLeftCorner<3, 3>()));
		const auto rays = CT::Utils::backproject(*m_shots, 1, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::TextureCoordinates);
		ASSERT_EQ(rays.size(), 1u);
		const Eigen::Vector3d towardsDetector = rays[0].direction().normalized();
		const double signedAngle = turned.angle() * turned.axis().dot(towardsDetector) * 180.0 / M_PI;
		EXPECT_NEAR(signedAngle, -90.0, 2.0);
		EXPECT_GT(std::abs(turned.axis().dot(towardsDetector)), 0.99);
	}

	TEST_F(RegistrationPanels, ShiftUsesEachAxisOwnPixelSize)
	{
		makeInteraction(1);
		const CT::ConeBeamGeometry& g = shotGeometry();
		// The same drag on square and on tall pixels of the same detector: the vertical shift
		// follows the pixels' height.
		const auto shiftOf = [&](const QPointF& to) {
			const Eigen::Matrix4d iso0 = g.isoMatrix();
			EXPECT_TRUE(mouse(QEvent::MouseButtonPress, {100, 100}, Qt::MiddleButton));
			EXPECT_TRUE(mouse(QEvent::MouseMove, to, Qt::MiddleButton));
			EXPECT_TRUE(mouse(QEvent::MouseButtonRelease, to, Qt::MiddleButton));
			const Eigen::Vector3d moved = (g.isoMatrix().inverse() * Eigen::Vector4d(0, 0, 0, 1)).head<3>() - (iso0.inverse() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
			shotGeometry().setIsoMatrix(iso0);
			return moved.norm();
		};
		const double x = shiftOf({110, 100}), y = shiftOf({100, 110});
		EXPECT_GT(x, 0.0);
		EXPECT_NEAR(y, x, 1e-9 * x) << "square pixels";
		ImageDescriptor d = m_shots->get(1)->descriptor();
		d.spacing.y() *= 2.0;
		m_shots->get(1)->setDescriptor(d);
		// One view pixel covers half as many tall pixels, each twice as high: the same millimetres.
		EXPECT_NEAR(shiftOf({100, 110}), y, 1e-9 * y);
		EXPECT_NEAR(shiftOf({110, 100}), x, 1e-9 * x);
	}

	TEST_F(RegistrationPanels, PivotOnMeshOrBrightestVoxel)
	{
		makeInteraction(0);
		// A cube mesh annotation of the shots, drawn through their geometry.
		const Mesh cube = boxMesh({-10, -10, -10}, {10, 10, 10});
		auto mesh = std::make_unique<QuietMesh>(&cube);
		auto projected = std::make_unique<CT::GlProjectiveAnnotation>(*mesh, m_shots);
		window.annotationModel()->add(std::move(projected), m_shots);

		// A ray crossing the cube twice: the pivot is midway between the crossings.
		const Geometry::LineSegment ray({-100, 2, 3}, {100, 2, 3});
		EXPECT_TRUE(interaction->findIntersection(ray).isApprox(Eigen::Vector3d(0, 2, 3), 1e-9));
		// A double click over the cube's centre puts the pivot on the ray through it, in the cube.
		const QPointF at = viewPosition(Eigen::Vector3d(0, 0, 0), 0);
		EXPECT_TRUE(mouse(QEvent::MouseButtonDblClick, at, Qt::LeftButton));
		EXPECT_LT(interaction->pivotPosition().norm(), 2.0);
		ASSERT_TRUE(interaction->pivotAnnotation().point());
		EXPECT_EQ(*interaction->pivotAnnotation().point(), interaction->pivotPosition());

		// Without meshes: the brightest voxel sampled between the detector point and the source;
		// a brighter voxel beyond the source end is not looked at.
		window.annotationModel()->removeAnnotationsOf(m_shots);
		MemImage& mem = *m_volume->mem(-1);
		const ImageDescriptor& vd = mem.descriptor();
		for (std::int64_t i = 0; i < vd.size(); ++i)
			mem.setValueAt(i * vd.channels, 0.0);
		const SharedImage& image = *m_volume->get(-1);
		const auto voxelAt = [&](const Eigen::Vector3d& world) {
			const Eigen::Vector3d p = (image.worldToPixel(world).array() + 0.5).floor().matrix();
			return (std::int64_t(p.z()) * vd.height + std::int64_t(p.y())) * vd.width + std::int64_t(p.x());
		};
		const Eigen::Vector3d inside(5.0, 0.0, 0.0), beyond(-30.0, 0.0, 0.0);
		mem.setValueAt(voxelAt(inside), 2.0);
		mem.setValueAt(voxelAt(beyond), 9.0);
		m_volume->get(-1)->setDirtyMem();
		// From the source side (start) inside the volume to the detector side (end).
		const Geometry::LineSegment fromSource({-20.0, 0.0, 0.0}, {40.0, 0.0, 0.0});
		const Eigen::Vector3d found = interaction->findIntersection(fromSource);
		EXPECT_LT((found - inside).norm(), 60.0 / 99.0 + 90.0 / 24.0) << found.transpose();
		// A ray that misses the volume leaves the volume's centre.
		const Geometry::LineSegment outside({500, 500, 0}, {600, 500, 0});
		const Eigen::Vector3d centre = m_volume->matrixToWorld().topRightCorner<3, 1>();
		EXPECT_TRUE(interaction->findIntersection(outside).isApprox(centre));
	}
}
