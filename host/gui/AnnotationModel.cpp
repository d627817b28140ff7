#include "host/gui/AnnotationModel.h"

#include "host/gui/GlAnnotations.h"

#include <algorithm>

namespace Kestrion
{
	AnnotationModel::~AnnotationModel() = default;

	GlAnnotation* AnnotationModel::add(std::unique_ptr<GlAnnotation> annotation, const Data* data)
	{
		if (!annotation)
			return nullptr;
		m_entries.push_back({std::move(annotation), data});
		GlAnnotation* added = m_entries.back().annotation.get();
		emit annotationAdded(added);
		return added;
	}

	bool AnnotationModel::remove(const GlAnnotation* annotation)
	{
		auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.annotation.get() == annotation; });
		if (it == m_entries.end())
			return false;
		emit annotationAboutToBeRemoved(it->annotation.get());
		// Found again: a slot may have changed the list.
		it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.annotation.get() == annotation; });
		if (it == m_entries.end())
			return true;
		std::unique_ptr<GlAnnotation> dying = std::move(it->annotation);
		m_entries.erase(it);
		return true;
	}

	void AnnotationModel::removeAnnotationsOf(const Data* data)
	{
		for (GlAnnotation* a : getAnnotations(data, true))
			remove(a);
	}

	std::vector<GlAnnotation*> AnnotationModel::getAnnotations(const Data* data, bool includeHidden) const
	{
		std::vector<GlAnnotation*> found;
		for (const Entry& e : m_entries)
			if (e.data == data && (includeHidden || e.annotation->visible()))
				found.push_back(e.annotation.get());
		return found;
	}

	const Data* AnnotationModel::dataOf(const GlAnnotation* annotation) const
	{
		for (const Entry& e : m_entries)
			if (e.annotation.get() == annotation)
				return e.data;
		return nullptr;
	}

	int AnnotationModel::frameOf(const GlAnnotation* annotation) const
	{
		for (const Entry& e : m_entries)
			if (e.annotation.get() == annotation)
				return e.frame;
		return -1;
	}

	bool AnnotationModel::setFrameOf(const GlAnnotation* annotation, int frame)
	{
		for (Entry& e : m_entries)
			if (e.annotation.get() == annotation)
			{
				e.frame = frame;
				return true;
			}
		return false;
	}

	std::unique_ptr<Manipulator> AnnotationModel::createDefaultManipulator(GlAnnotation* annotation)
	{
		if (auto* box = dynamic_cast<GlBox*>(annotation))
			return std::make_unique<BoxAnnotationManipulator>(*box);
		if (auto* points = dynamic_cast<GlPointBasedAnnotation*>(annotation))
			return std::make_unique<PointBasedAnnotationManipulator>(*points);
		return nullptr;
	}
}
